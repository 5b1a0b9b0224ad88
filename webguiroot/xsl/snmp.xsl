<?xml version="1.0" encoding="UTF-8"?>
<!--
  The SNMP page: the three trap destinations (address and UDP port) and the
  event levels sent as traps, as one form; a line with what is stored; a
  button that sends a test trap to every destination that works.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="layout.xsl"/>

  <xsl:template match="qvr_lbn_page" mode="content">
    <xsl:apply-templates select="snmp"/>
  </xsl:template>

  <xsl:template match="snmp">
    <form method="post" action="snmp.cgi" id="snmp-form">
      <input type="hidden" name="func" value="SetSnmp"/>
      <table id="destinations">
        <thead>
          <tr>
            <th scope="col">Destination</th>
            <th scope="col">IPv4 address</th>
            <th scope="col">UDP port</th>
            <th scope="col">Sent as</th>
            <th scope="col">Community</th>
            <th scope="col">SNMPv3 user</th>
            <th scope="col">Authentication</th>
            <th scope="col">Authentication pass phrase</th>
            <th scope="col">Privacy (AES-128) pass phrase</th>
          </tr>
        </thead>
        <tbody>
          <xsl:apply-templates select="client"/>
        </tbody>
      </table>
      <p class="note">Leave the address empty to remove a destination. An empty port
        sends to the standard trap port 162. An inform is repeated every 15 seconds,
        up to 3 times, until the receiver acknowledges it. SNMPv3 is sent with
        authentication and privacy (authPriv). A destination without a community of
        its own gets the default community.
        <xsl:if test="string(engineid) != ''">
          <xsl:text>Its traps carry this server's engine ID </xsl:text>
          <code id="engineid"><xsl:value-of select="engineid"/></code>
          <xsl:text>, under which the receiver must know the user.</xsl:text>
        </xsl:if>
      </p>
      <p>
        <label for="trap_community">Default community</label>
        <xsl:text> </xsl:text>
        <input type="password" name="trap_community" id="trap_community" maxlength="255"
               autocomplete="off">
          <xsl:attribute name="placeholder">
            <xsl:choose>
              <xsl:when test="community/@stored = 'yes'">stored; leave empty to keep it</xsl:when>
              <xsl:otherwise>public</xsl:otherwise>
            </xsl:choose>
          </xsl:attribute>
        </input>
      </p>
      <fieldset id="levels">
        <legend>Events sent as traps</legend>
        <label>
          <input type="checkbox" name="check_info" value="on" id="check_info">
            <xsl:if test="information"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
          </input>
          <xsl:text> Information</xsl:text>
        </label>
        <xsl:text> </xsl:text>
        <label>
          <input type="checkbox" name="check_warn" value="on" id="check_warn">
            <xsl:if test="warning"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
          </input>
          <xsl:text> Warning</xsl:text>
        </label>
        <xsl:text> </xsl:text>
        <label>
          <input type="checkbox" name="check_error" value="on" id="check_error">
            <xsl:if test="error"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
          </input>
          <xsl:text> Error</xsl:text>
        </label>
      </fieldset>
      <div class="actions">
        <button type="submit" id="save">Save trap settings</button>
      </div>
    </form>
    <form method="post" action="snmp.cgi" id="test-form">
      <input type="hidden" name="func" value="TestTrap"/>
      <div class="actions">
        <button type="submit" id="test-trap">Send test trap</button>
      </div>
    </form>
    <p class="saved" id="saved">
      <xsl:text>Stored: </xsl:text>
      <xsl:choose>
        <xsl:when test="client[string(ip) != '']">
          <xsl:text>traps go to </xsl:text>
          <xsl:for-each select="client[string(ip) != '']">
            <xsl:if test="position() &gt; 1">, </xsl:if>
            <xsl:value-of select="ip"/>
            <xsl:text> port </xsl:text>
            <xsl:choose>
              <xsl:when test="port = 0">162</xsl:when>
              <xsl:otherwise><xsl:value-of select="port"/></xsl:otherwise>
            </xsl:choose>
          </xsl:for-each>
        </xsl:when>
        <xsl:otherwise>no trap destination</xsl:otherwise>
      </xsl:choose>
      <xsl:text>; events sent: </xsl:text>
      <xsl:choose>
        <xsl:when test="information or warning or error">
          <xsl:for-each select="information | warning | error">
            <xsl:if test="position() &gt; 1">,</xsl:if>
            <xsl:value-of select="."/>
          </xsl:for-each>
        </xsl:when>
        <xsl:otherwise>none</xsl:otherwise>
      </xsl:choose>
      <xsl:text>.</xsl:text>
    </p>
  </xsl:template>

  <xsl:template match="client">
    <!-- A removed destination (no address, or port 0) shows an empty port, so
         that the form can be sent again as it stands. -->
    <xsl:variable name="port">
      <xsl:if test="string(ip) != '' and port != 0"><xsl:value-of select="port"/></xsl:if>
    </xsl:variable>
    <tr id="client-{@id}">
      <th scope="row">Destination <xsl:value-of select="@id"/></th>
      <td>
        <input type="text" name="trap_client_{@id}" value="{ip}" maxlength="31"
               aria-label="Address of destination {@id}"/>
      </td>
      <td>
        <input type="number" min="1" max="65535" name="trap_port_{@id}" value="{$port}"
               aria-label="Port of destination {@id}"/>
      </td>
      <td>
        <select name="trap_kind_{@id}" aria-label="How destination {@id} is sent to">
          <option value="v2c-trap">
            <xsl:if test="kind != 'v2c-inform'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
            <xsl:text>SNMPv2c trap</xsl:text>
          </option>
          <option value="v2c-inform">
            <xsl:if test="kind = 'v2c-inform'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
            <xsl:text>SNMPv2c inform</xsl:text>
          </option>
          <option value="v3-trap">
            <xsl:if test="kind = 'v3-trap'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
            <xsl:text>SNMPv3 trap</xsl:text>
          </option>
          <option value="v3-inform">
            <xsl:if test="kind = 'v3-inform'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
            <xsl:text>SNMPv3 inform</xsl:text>
          </option>
        </select>
      </td>
      <td>
        <!-- A stored community is never sent back; an empty field keeps it. -->
        <input type="password" name="trap_community_{@id}" maxlength="63" autocomplete="off"
               aria-label="Community of destination {@id}">
          <xsl:attribute name="placeholder">
            <xsl:choose>
              <xsl:when test="community/@stored = 'yes'">stored; leave empty to keep it</xsl:when>
              <xsl:otherwise>the default</xsl:otherwise>
            </xsl:choose>
          </xsl:attribute>
        </input>
      </td>
      <td>
        <input type="text" name="trap_user_{@id}" value="{usm/@user}" maxlength="32"
               aria-label="SNMPv3 user of destination {@id}"/>
      </td>
      <td>
        <select name="trap_auth_{@id}" aria-label="SNMPv3 authentication of destination {@id}">
          <option value="SHA-256">
            <xsl:if test="usm/@auth != 'SHA-512'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
            <xsl:text>SHA-256</xsl:text>
          </option>
          <option value="SHA-512">
            <xsl:if test="usm/@auth = 'SHA-512'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
            <xsl:text>SHA-512</xsl:text>
          </option>
        </select>
      </td>
      <td>
        <!-- A stored pass phrase is never sent back; an empty field keeps it. -->
        <input type="password" name="trap_authpass_{@id}" maxlength="63" autocomplete="off"
               aria-label="SNMPv3 authentication pass phrase of destination {@id}">
          <xsl:if test="usm/@authpass = 'stored'">
            <xsl:attribute name="placeholder">stored; leave empty to keep it</xsl:attribute>
          </xsl:if>
        </input>
      </td>
      <td>
        <input type="password" name="trap_privpass_{@id}" maxlength="63" autocomplete="off"
               aria-label="SNMPv3 privacy pass phrase of destination {@id}">
          <xsl:if test="usm/@privpass = 'stored'">
            <xsl:attribute name="placeholder">stored; leave empty to keep it</xsl:attribute>
          </xsl:if>
        </input>
      </td>
    </tr>
  </xsl:template>
</xsl:stylesheet>
