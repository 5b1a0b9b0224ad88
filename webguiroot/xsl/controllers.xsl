<?xml version="1.0" encoding="UTF-8"?>
<!--
  The controllers page: every controller found, with the two ports through
  which its own interfaces are reached, a link to its web interface and a
  form that changes the ports. Works in the browser (xml-stylesheet) and on
  the server.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="yes"
              doctype-system="about:legacy-compat"/>

  <xsl:variable name="ip" select="/qvr_lbn_page/ip"/>

  <xsl:template match="/qvr_lbn_page">
    <html lang="en">
      <head>
        <title><xsl:value-of select="@title"/></title>
        <link rel="icon" href="favicon.ico"/>
        <style>
          body { font-family: sans-serif; margin: 1.5em; color: #1a1a1a; max-width: 60em; }
          header { display: flex; align-items: center; gap: 0.6em; }
          h1 { font-size: 1.5em; margin: 0; }
          nav { margin: 0.8em 0 1.2em; }
          table { border-collapse: collapse; margin: 0.8em 0; }
          th, td { border: 1px solid #8a9bb5; padding: 0.35em 0.8em; text-align: left; }
          th { background: #e3e9f3; }
          input { width: 7em; }
          .message { padding: 0.5em 0.8em; margin: 0.6em 0; border: 1px solid; }
          .error { background: #fde8e8; border-color: #c0392b; }
          .warn { background: #fff6dc; border-color: #b7950b; }
          .info, .confirm { background: #e8f1fd; border-color: #2e6db4; }
          .note { color: #555; }
        </style>
      </head>
      <body>
        <header>
          <img src="logo.gif" width="32" height="32" alt=""/>
          <h1><xsl:value-of select="@title"/></h1>
        </header>
        <nav><a href="index.htm">Start page</a></nav>
        <xsl:apply-templates select="messages/message"/>
        <xsl:apply-templates select="controllers"/>
      </body>
    </html>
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
      <p class="note">New ports take effect when the service next starts.</p>
    </form>
  </xsl:template>

  <xsl:template match="controller">
    <xsl:variable name="link" select="concat('http://', $ip, ':', httpport, '/')"/>
    <tr id="controller-{@id}">
      <th scope="row">Controller <xsl:value-of select="@id"/></th>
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

  <xsl:template match="message">
    <div class="message {@type}" role="alert">
      <strong>
        <xsl:choose>
          <xsl:when test="@type = 'error'">Error: </xsl:when>
          <xsl:when test="@type = 'warn'">Warning: </xsl:when>
          <xsl:otherwise>Note: </xsl:otherwise>
        </xsl:choose>
      </strong>
      <xsl:value-of select="."/>
      <xsl:if test="@type = 'confirm'">
        <xsl:text> </xsl:text>
        <a href="{@yeshref}">Yes</a>
        <xsl:text> </xsl:text>
        <a href="{@nohref}">No</a>
      </xsl:if>
    </div>
  </xsl:template>
</xsl:stylesheet>
