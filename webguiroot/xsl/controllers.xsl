<?xml version="1.0" encoding="UTF-8"?>
<!--
  The controllers page: every controller found, with the two ports through
  which its own interfaces are reached, a link to its web interface and a
  form that changes the ports; a controller marked answering="no" is shown
  as not answering. Works in the browser (xml-stylesheet) and on the server.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="layout.xsl"/>

  <xsl:variable name="ip" select="/qvr_lbn_page/ip"/>

  <xsl:template match="qvr_lbn_page" mode="content">
    <xsl:apply-templates select="controllers"/>
    <xsl:apply-templates select="rescan"/>
  </xsl:template>

  <!-- Looks for controllers found or gone since the service started. -->
  <xsl:template match="rescan">
    <form method="post" action="controllers.cgi" id="rescan-form">
      <input type="hidden" name="rescan" value="1"/>
      <p><button type="submit" id="rescan">Rescan controllers</button></p>
    </form>
  </xsl:template>

  <xsl:template match="controllers[not(controller)]">
    <p id="no-controllers">No controllers were found.</p>
  </xsl:template>

  <xsl:template match="controllers">
    <form method="post" action="controllers.cgi">
      <table id="controllers">
        <thead>
          <tr>
            <th scope="col">Controller</th>
            <th scope="col">Web interface</th>
            <th scope="col">Web interface port</th>
            <th scope="col">Command-line port</th>
          </tr>
        </thead>
        <tbody>
          <xsl:apply-templates select="controller"/>
        </tbody>
      </table>
      <p><button type="submit">Save ports</button></p>
      <p class="note">A saved web interface port is served at once; connections open on the old one go on to their end.</p>
    </form>
  </xsl:template>

  <xsl:template match="controller">
    <xsl:variable name="link" select="concat('http://', $ip, ':', httpport, '/')"/>
    <tr id="controller-{@id}">
      <th scope="row">
        <xsl:text>Controller </xsl:text><xsl:value-of select="@id"/>
        <xsl:if test="@answering = 'no'">
          <xsl:text> </xsl:text><strong class="not-answering">Not answering</strong>
        </xsl:if>
      </th>
      <td><a href="{$link}"><xsl:value-of select="$link"/></a></td>
      <td>
        <input type="number" min="1" max="65535" required="required"
               name="controller_httpport_{@id}" value="{httpport}"
               aria-label="Web interface port of controller {@id}"/>
      </td>
      <td>
        <input type="number" min="1" max="65535" required="required"
               name="controller_cliport_{@id}" value="{cliport}"
               aria-label="Command-line port of controller {@id}"/>
      </td>
    </tr>
  </xsl:template>

</xsl:stylesheet>
