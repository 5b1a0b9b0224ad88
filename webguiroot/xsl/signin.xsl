<?xml version="1.0" encoding="UTF-8"?>
<!--
  The sign-in page: the user name and password of an administrator account,
  sent by POST to signin.cgi; "next" is the page to open afterwards. The
  messages above it say why it is shown (signed out, wrong password, use
  the HTTPS address, no account yet).
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="layout.xsl"/>

  <xsl:template match="qvr_lbn_page" mode="content">
    <xsl:apply-templates select="signin"/>
  </xsl:template>

  <xsl:template match="signin">
    <xsl:if test="form">
      <form method="post" action="signin.cgi" id="signin-form" class="panel">
        <input type="hidden" name="next" value="{next}"/>
        <p>
          <label for="user">User name</label><br/>
          <input type="text" name="user" id="user" autocomplete="username" autofocus="autofocus"
                 maxlength="32" required="required"/>
        </p>
        <p>
          <label for="password">Password</label><br/>
          <input type="password" name="password" id="password"
                 autocomplete="current-password" required="required"/>
        </p>
        <div class="actions">
          <button type="submit" id="signin">Sign in</button>
        </div>
      </form>
    </xsl:if>
    <p class="note">Accounts are made on the server with
      <code>qvrlbnsvr -adduser NAME</code>.</p>
  </xsl:template>
</xsl:stylesheet>
