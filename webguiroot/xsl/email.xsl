<?xml version="1.0" encoding="UTF-8"?>
<!--
  The e-mail page: the SMTP server settings (the password field always starts
  empty, the page never holds the stored one), the recipients with the event
  levels each one receives and a box to delete each, a form that adds a
  recipient and a button that sends a test e-mail. Works in the browser
  (xml-stylesheet) and on the server. The header, the navigation bar, the
  messages and the style come from layout.xsl.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="layout.xsl"/>

  <xsl:variable name="smtp" select="/qvr_lbn_page/setting/smtp"/>

  <xsl:template match="qvr_lbn_page" mode="content">
    <xsl:apply-templates select="setting"/>
  </xsl:template>

  <!-- Each part is a panel; a form's fields are the rows of a table (the
       caption in the row's header cell) so that they line up in the
       console's style. -->
  <xsl:template match="setting">
    <section class="panel" id="smtp-panel">
      <h2>SMTP server</h2>
      <xsl:if test="not(smtp)">
        <p class="note" id="no-smtp">No SMTP server is set up yet.</p>
      </xsl:if>
      <form class="fields" id="smtp-form" method="post" action="email.cgi">
        <input type="hidden" name="func" value="SetSmtp"/>
        <table id="smtp-fields">
          <tbody>
            <tr>
              <th scope="row"><label for="smtpadd">Server</label></th>
              <td>
                <input type="text" id="smtpadd" name="smtpadd" maxlength="63" required="required"
                       value="{$smtp/server}"/>
              </td>
            </tr>
            <tr>
              <th scope="row"><label for="port">Port</label></th>
              <td>
                <input type="number" id="port" name="port" min="1" max="65535" required="required">
                  <xsl:attribute name="value">
                    <xsl:choose>
                      <xsl:when test="$smtp and $smtp/port != '0'"><xsl:value-of select="$smtp/port"/></xsl:when>
                      <xsl:otherwise>25</xsl:otherwise>
                    </xsl:choose>
                  </xsl:attribute>
                </input>
              </td>
            </tr>
            <tr>
              <th scope="row"><label for="fromadd">Sender address</label></th>
              <td>
                <input type="text" id="fromadd" name="fromadd" maxlength="63" required="required"
                       value="{$smtp/from}"/>
              </td>
            </tr>
            <tr>
              <th scope="row"><label for="lognamedd">Login name</label></th>
              <td>
                <input type="text" id="lognamedd" name="lognamedd" maxlength="63"
                       autocomplete="username" value="{$smtp/logname}"/>
                <span class="note"> empty: no login</span>
              </td>
            </tr>
            <tr>
              <th scope="row"><label for="passdd">Password</label></th>
              <td>
                <input type="password" id="passdd" name="passdd" maxlength="63"
                       autocomplete="new-password"/>
                <span class="note"> enter it again whenever you save</span>
              </td>
            </tr>
            <tr>
              <th scope="row"><label for="tls">Connection security</label></th>
              <td>
                <select id="tls" name="tls">
                  <xsl:call-template name="tls-option">
                    <xsl:with-param name="value" select="'auto'"/>
                    <xsl:with-param name="text" select="'STARTTLS when the server offers it'"/>
                  </xsl:call-template>
                  <xsl:call-template name="tls-option">
                    <xsl:with-param name="value" select="'starttls'"/>
                    <xsl:with-param name="text" select="'STARTTLS required'"/>
                  </xsl:call-template>
                  <xsl:call-template name="tls-option">
                    <xsl:with-param name="value" select="'implicit'"/>
                    <xsl:with-param name="text" select="'TLS from the start (port 465)'"/>
                  </xsl:call-template>
                  <xsl:call-template name="tls-option">
                    <xsl:with-param name="value" select="'off'"/>
                    <xsl:with-param name="text" select="'No TLS'"/>
                  </xsl:call-template>
                </select>
              </td>
            </tr>
            <tr>
              <th scope="row"><label for="enable">Send e-mail on events</label></th>
              <td>
                <input type="checkbox" id="enable" name="enable" value="1">
                  <xsl:if test="not($smtp) or $smtp/@enabled = '1'">
                    <xsl:attribute name="checked">checked</xsl:attribute>
                  </xsl:if>
                </input>
              </td>
            </tr>
            <tr>
              <th scope="row"><label for="subjectleveltag">Level at the front of the subject</label></th>
              <td>
                <input type="checkbox" id="subjectleveltag" name="subjectleveltag" value="1">
                  <xsl:if test="$smtp/subjectleveltag = '1'">
                    <xsl:attribute name="checked">checked</xsl:attribute>
                  </xsl:if>
                </input>
                <xsl:text> such as "[Error] ..."; every mail also names its level in the header </xsl:text>
                <code>X-Qvrlbn-Level</code>
              </td>
            </tr>
          </tbody>
        </table>
        <div class="actions">
          <button type="submit" id="save-smtp">Save SMTP settings</button>
        </div>
      </form>
    </section>

    <section class="panel" id="recipients-panel">
      <h2>Recipients</h2>
      <xsl:apply-templates select="recipients"/>
    </section>

    <section class="panel" id="add-panel">
      <h2>Add a recipient</h2>
      <form class="fields" id="add-form" method="post" action="email.cgi">
        <input type="hidden" name="func" value="AddRecipient"/>
        <table id="add-fields">
          <tbody>
            <tr>
              <th scope="row"><label for="email">E-mail address</label></th>
              <td>
                <input type="email" id="email" name="email" maxlength="127" required="required"/>
              </td>
            </tr>
            <tr>
              <th scope="row"><label for="name">Name</label></th>
              <td>
                <input type="text" id="name" name="name" maxlength="63" pattern="[A-Za-z0-9_\-]*"
                       title="letters, digits, '-' and '_'"/>
              </td>
            </tr>
          </tbody>
        </table>
        <fieldset class="levels" id="add-levels">
          <legend>Events</legend>
          <label><input type="checkbox" id="add-info" name="check_info" value="1"/> Information</label>
          <xsl:text> </xsl:text>
          <label><input type="checkbox" id="add-warn" name="check_warn" value="1"/> Warning</label>
          <xsl:text> </xsl:text>
          <label><input type="checkbox" id="add-error" name="check_error" value="1" checked="checked"/> Error</label>
        </fieldset>
        <div class="actions">
          <button type="submit" id="add-recipient">Add recipient</button>
        </div>
      </form>
    </section>

    <section class="panel" id="test-panel">
      <h2>Test</h2>
      <form id="test-form" method="post" action="email.cgi">
        <input type="hidden" name="func" value="TestEmail"/>
        <div class="actions">
          <button type="submit" id="send-test">Send test e-mail</button>
          <span class="note">to every recipient, with the stored SMTP settings</span>
        </div>
      </form>
    </section>
  </xsl:template>

  <xsl:template name="tls-option">
    <xsl:param name="value"/>
    <xsl:param name="text"/>
    <option value="{$value}">
      <xsl:if test="($smtp/tls = $value) or (not($smtp/tls) and $value = 'auto')">
        <xsl:attribute name="selected">selected</xsl:attribute>
      </xsl:if>
      <xsl:value-of select="$text"/>
    </option>
  </xsl:template>

  <xsl:template match="recipients[not(recipient)]">
    <p class="note" id="no-recipients">No recipients yet.</p>
  </xsl:template>

  <xsl:template match="recipients">
    <form id="delete-form" method="post" action="email.cgi">
      <input type="hidden" name="func" value="DeleteRecipient"/>
      <table id="recipients">
        <thead>
          <tr>
            <th scope="col">Delete</th>
            <th scope="col">E-mail address</th>
            <th scope="col">Name</th>
            <th scope="col">Information</th>
            <th scope="col">Warning</th>
            <th scope="col">Error</th>
          </tr>
        </thead>
        <tbody>
          <xsl:apply-templates select="recipient"/>
        </tbody>
      </table>
      <div class="actions">
        <button type="submit" id="delete-recipients">Delete the ticked recipients</button>
      </div>
    </form>
  </xsl:template>

  <xsl:template match="recipient">
    <tr class="recipient">
      <td>
        <input type="checkbox" name="check_{position()}" value="{email}"
               aria-label="Delete {email}"/>
      </td>
      <td class="address"><xsl:value-of select="email"/></td>
      <td class="name"><xsl:value-of select="name"/></td>
      <td class="level-info"><xsl:if test="information">yes</xsl:if></td>
      <td class="level-warn"><xsl:if test="warning">yes</xsl:if></td>
      <td class="level-error"><xsl:if test="error">yes</xsl:if></td>
    </tr>
  </xsl:template>
</xsl:stylesheet>
