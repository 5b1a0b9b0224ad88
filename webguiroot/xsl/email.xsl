<?xml version="1.0" encoding="UTF-8"?>
<!--
  The e-mail page: the SMTP server settings (the password field always starts
  empty, the page never holds the stored one), the recipients with the event
  levels each one receives and a box to delete each, a form that adds a
  recipient and a button that sends a test e-mail. Works in the browser
  (xml-stylesheet) and on the server.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="yes"
              doctype-system="about:legacy-compat"/>

  <xsl:variable name="smtp" select="/qvr_lbn_page/setting/smtp"/>

  <xsl:template match="/qvr_lbn_page">
    <html lang="en">
      <head>
        <title><xsl:value-of select="@title"/></title>
        <link rel="icon" href="favicon.ico"/>
        <style>
          body { font-family: sans-serif; margin: 1.5em; color: #1a1a1a; max-width: 60em; }
          header { display: flex; align-items: center; gap: 0.6em; }
          h1 { font-size: 1.5em; margin: 0; }
          h2 { font-size: 1.15em; margin: 1.4em 0 0.4em; }
          nav.pages { margin: 0.8em 0 1.2em; padding: 0.4em 0.6em; background: #e3e9f3; }
          nav.pages a { margin-right: 1.2em; color: #1f4e8c; text-decoration: none; }
          nav.pages a[aria-current] { font-weight: bold; color: #1a1a1a; }
          table { border-collapse: collapse; margin: 0.6em 0; }
          th, td { border: 1px solid #8a9bb5; padding: 0.35em 0.8em; text-align: left; }
          th { background: #e3e9f3; }
          form.fields label, form.fields .caption { display: inline-block; min-width: 12em; }
          form.fields .levels label { min-width: 0; margin-right: 1em; }
          form.fields p { margin: 0.35em 0; }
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
        <nav class="pages">
          <a href="index.htm">Start</a>
          <a href="controllers.cgi">Controllers</a>
          <a href="snmp.cgi">SNMP</a>
          <a href="email.cgi" aria-current="page">E-mail</a>
        </nav>
        <xsl:apply-templates select="messages/message"/>
        <xsl:apply-templates select="setting"/>
      </body>
    </html>
  </xsl:template>

  <xsl:template match="setting">
    <h2>SMTP server</h2>
    <xsl:if test="not(smtp)">
      <p class="note" id="no-smtp">No SMTP server is set up yet.</p>
    </xsl:if>
    <form class="fields" id="smtp-form" method="post" action="email.cgi">
      <input type="hidden" name="func" value="SetSmtp"/>
      <p>
        <label for="smtpadd">Server</label>
        <input type="text" id="smtpadd" name="smtpadd" maxlength="63" required="required"
               value="{$smtp/server}"/>
      </p>
      <p>
        <label for="port">Port</label>
        <input type="number" id="port" name="port" min="1" max="65535" required="required">
          <xsl:attribute name="value">
            <xsl:choose>
              <xsl:when test="$smtp and $smtp/port != '0'"><xsl:value-of select="$smtp/port"/></xsl:when>
              <xsl:otherwise>25</xsl:otherwise>
            </xsl:choose>
          </xsl:attribute>
        </input>
      </p>
      <p>
        <label for="fromadd">Sender address</label>
        <input type="text" id="fromadd" name="fromadd" maxlength="63" required="required"
               value="{$smtp/from}"/>
      </p>
      <p>
        <label for="lognamedd">Login name</label>
        <input type="text" id="lognamedd" name="lognamedd" maxlength="63"
               autocomplete="username" value="{$smtp/logname}"/>
        <span class="note"> empty: no login</span>
      </p>
      <p>
        <label for="passdd">Password</label>
        <input type="password" id="passdd" name="passdd" maxlength="63"
               autocomplete="new-password"/>
        <span class="note"> enter it again whenever you save</span>
      </p>
      <p>
        <label for="tls">Connection security</label>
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
      </p>
      <p>
        <label for="enable">Send e-mail on events</label>
        <input type="checkbox" id="enable" name="enable" value="1">
          <xsl:if test="not($smtp) or $smtp/@enabled = '1'">
            <xsl:attribute name="checked">checked</xsl:attribute>
          </xsl:if>
        </input>
      </p>
      <p><button type="submit" id="save-smtp">Save SMTP settings</button></p>
    </form>

    <h2>Recipients</h2>
    <xsl:apply-templates select="recipients"/>

    <h2>Add a recipient</h2>
    <form class="fields" id="add-form" method="post" action="email.cgi">
      <input type="hidden" name="func" value="AddRecipient"/>
      <p>
        <label for="email">E-mail address</label>
        <input type="email" id="email" name="email" maxlength="127" required="required"/>
      </p>
      <p>
        <label for="name">Name</label>
        <input type="text" id="name" name="name" maxlength="63" pattern="[A-Za-z0-9_\-]*"
               title="letters, digits, '-' and '_'"/>
      </p>
      <p class="levels">
        <span class="caption">Events</span>
        <label><input type="checkbox" id="add-info" name="check_info" value="1"/> Information</label>
        <label><input type="checkbox" id="add-warn" name="check_warn" value="1"/> Warning</label>
        <label><input type="checkbox" id="add-error" name="check_error" value="1" checked="checked"/> Error</label>
      </p>
      <p><button type="submit" id="add-recipient">Add recipient</button></p>
    </form>

    <h2>Test</h2>
    <form id="test-form" method="post" action="email.cgi">
      <input type="hidden" name="func" value="TestEmail"/>
      <p>
        <button type="submit" id="send-test">Send test e-mail</button>
        <span class="note"> to every recipient, with the stored SMTP settings</span>
      </p>
    </form>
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
      <p><button type="submit" id="delete-recipients">Delete the ticked recipients</button></p>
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
