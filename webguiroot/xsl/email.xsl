<?xml version="1.0" encoding="UTF-8"?>
<!--
  The e-mail page: the SMTP server settings (the password field always starts
  empty, the page never holds the stored one, an empty field keeps it), the
  recipients with the event levels each one receives (changed in place) and
  a box to delete each, the alerts waiting to be sent with a button to try
  now, a form that adds a recipient and a button that sends a test e-mail. Works in the browser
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
                <xsl:choose>
                  <xsl:when test="$smtp/passwordstored = '1'">
                    <span class="note" id="password-stored"> a password is stored; leave the field empty to keep it</span>
                    <br/>
                    <label><input type="checkbox" id="clearpass" name="clearpass" value="1"/> Remove the stored password</label>
                  </xsl:when>
                  <xsl:otherwise>
                    <span class="note" id="no-password"> no password is stored</span>
                  </xsl:otherwise>
                </xsl:choose>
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
              <th scope="row"><label for="allowplain">Password without TLS</label></th>
              <td>
                <input type="hidden" name="allowplainbox" value="1"/>
                <input type="checkbox" id="allowplain" name="allowplain" value="1">
                  <xsl:if test="$smtp/allowplaintext = '1'">
                    <xsl:attribute name="checked">checked</xsl:attribute>
                  </xsl:if>
                </input>
                <span class="note"> send the password with PLAIN or LOGIN to a server that offers no TLS</span>
                <xsl:if test="$smtp/allowplaintext = '1'">
                  <p class="message warn" id="plaintext-warning">While this is on, the password crosses the network in the clear unless TLS is used.</p>
                </xsl:if>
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

    <section class="panel" id="queue-panel">
      <h2>Alerts waiting to be sent</h2>
      <xsl:apply-templates select="queue"/>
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

  <xsl:template match="queue">
    <table id="queue">
      <tbody>
        <tr>
          <th scope="row">Waiting</th>
          <td id="queue-waiting"><xsl:value-of select="waiting"/></td>
        </tr>
        <xsl:if test="lastattempt">
          <tr>
            <th scope="row">Last attempt</th>
            <td id="queue-last">
              <xsl:value-of select="lastattempt"/>
              <xsl:text>: </xsl:text>
              <xsl:choose>
                <xsl:when test="lastresult = 'failed'">failed: <xsl:value-of select="lastcause"/></xsl:when>
                <xsl:otherwise>delivered</xsl:otherwise>
              </xsl:choose>
            </td>
          </tr>
        </xsl:if>
        <xsl:if test="nextattempt">
          <tr>
            <th scope="row">Next attempt</th>
            <td id="queue-next">
              <xsl:value-of select="nextattempt"/>
              <xsl:if test="orsettingschange"> or when the settings change</xsl:if>
            </td>
          </tr>
        </xsl:if>
      </tbody>
    </table>
    <xsl:if test="waiting != '0'">
      <form id="try-form" method="post" action="email.cgi">
        <input type="hidden" name="func" value="TryMailNow"/>
        <div class="actions">
          <button type="submit" id="try-now">Try now</button>
        </div>
      </form>
    </xsl:if>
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
            <th scope="col"><span class="note">levels</span></th>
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
    <!-- One form per recipient for its levels; the row's boxes and button
         belong to it through their form attribute. -->
    <xsl:for-each select="recipient">
      <form id="levels-{position()}" method="post" action="email.cgi">
        <input type="hidden" name="func" value="SetRecipientLevels"/>
        <input type="hidden" name="email" value="{email}"/>
      </form>
    </xsl:for-each>
  </xsl:template>

  <xsl:template name="level-box">
    <xsl:param name="name"/>
    <xsl:param name="on"/>
    <xsl:param name="text"/>
    <input type="checkbox" form="levels-{position()}" name="{$name}" value="1"
           aria-label="{$text} for {email}">
      <xsl:if test="$on">
        <xsl:attribute name="checked">checked</xsl:attribute>
      </xsl:if>
    </input>
  </xsl:template>

  <xsl:template match="recipient">
    <tr class="recipient">
      <td>
        <input type="checkbox" name="check_{position()}" value="{email}"
               aria-label="Delete {email}"/>
      </td>
      <td class="address"><xsl:value-of select="email"/></td>
      <td class="name"><xsl:value-of select="name"/></td>
      <td class="level-info">
        <xsl:call-template name="level-box">
          <xsl:with-param name="name" select="'check_info'"/>
          <xsl:with-param name="on" select="information"/>
          <xsl:with-param name="text" select="'Information'"/>
        </xsl:call-template>
      </td>
      <td class="level-warn">
        <xsl:call-template name="level-box">
          <xsl:with-param name="name" select="'check_warn'"/>
          <xsl:with-param name="on" select="warning"/>
          <xsl:with-param name="text" select="'Warning'"/>
        </xsl:call-template>
      </td>
      <td class="level-error">
        <xsl:call-template name="level-box">
          <xsl:with-param name="name" select="'check_error'"/>
          <xsl:with-param name="on" select="error"/>
          <xsl:with-param name="text" select="'Error'"/>
        </xsl:call-template>
      </td>
      <td>
        <button type="submit" form="levels-{position()}" id="save-levels-{position()}">Save levels</button>
      </td>
    </tr>
  </xsl:template>
</xsl:stylesheet>
