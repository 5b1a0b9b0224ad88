<?xml version="1.0" encoding="UTF-8"?>
<!--
  The frame every console page shares: the HTML head with the console's
  style, a header (logo, page title, host name and program version), the
  navigation bar (Start, Controllers, SNMP, E-mail) and the page's messages.

  How a page uses it:
    1. <xsl:include href="layout.xsl"/> at the top level of its stylesheet.
       Declare no xsl:output of its own (this file holds it) and no template
       for "/" or "/qvr_lbn_page" without a mode.
    2. Define <xsl:template match="qvr_lbn_page" mode="content">: what goes
       between the messages and the end of the body. The context node is the
       root element qvr_lbn_page.
  Nothing else is needed. The current page is marked in the navigation bar by
  the root's title ("Controller Management", "SNMP Management",
  "EMAIL Management"). Messages (messages/message with @type error, warn,
  info or confirm) are shown above the content; a page that shows them
  elsewhere can define <xsl:template match="messages" mode="layout"/>.
  The header reads the optional element console (host, version, and user
  when an administrator is signed in: then a sign-out link follows) that the
  server adds to the pages it renders itself; without it the header shows
  the title only.
  CSS classes for page content: "panel" (a boxed section), "note" (a quiet
  remark), "saved" (the line that tells what is stored), "actions" (a row of
  buttons); tables, inputs and buttons are styled without a class.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="yes"
              doctype-system="about:legacy-compat"/>

  <xsl:template match="/qvr_lbn_page">
    <html lang="en">
      <head>
        <meta charset="UTF-8"/>
        <title><xsl:value-of select="@title"/></title>
        <link rel="icon" href="favicon.ico"/>
        <xsl:call-template name="layout-style"/>
      </head>
      <body>
        <header class="top">
          <img src="logo.gif" width="32" height="32" alt=""/>
          <h1><xsl:value-of select="@title"/></h1>
          <xsl:if test="console">
            <span class="about" id="about">
              <span id="host"><xsl:value-of select="console/host"/></span>
              <xsl:text> · qvrlbnsvr </xsl:text>
              <span id="version"><xsl:value-of select="console/version"/></span>
              <xsl:if test="console/user">
                <xsl:text> · signed in as </xsl:text>
                <span id="user"><xsl:value-of select="console/user"/></span>
                <xsl:text> · </xsl:text>
                <a href="signout.cgi" id="signout">Sign out</a>
              </xsl:if>
            </span>
          </xsl:if>
        </header>
        <xsl:call-template name="layout-nav"/>
        <main>
          <xsl:apply-templates select="messages" mode="layout"/>
          <xsl:apply-templates select="." mode="content"/>
        </main>
      </body>
    </html>
  </xsl:template>

  <xsl:template name="layout-nav">
    <xsl:variable name="title" select="/qvr_lbn_page/@title"/>
    <nav class="bar" aria-label="Console pages">
      <a href="index.htm">Start</a>
      <a href="controllers.cgi">
        <xsl:if test="$title = 'Controller Management'">
          <xsl:attribute name="class">current</xsl:attribute>
          <xsl:attribute name="aria-current">page</xsl:attribute>
        </xsl:if>
        <xsl:text>Controllers</xsl:text>
      </a>
      <a href="snmp.cgi">
        <xsl:if test="$title = 'SNMP Management'">
          <xsl:attribute name="class">current</xsl:attribute>
          <xsl:attribute name="aria-current">page</xsl:attribute>
        </xsl:if>
        <xsl:text>SNMP</xsl:text>
      </a>
      <a href="email.cgi">
        <xsl:if test="$title = 'EMAIL Management'">
          <xsl:attribute name="class">current</xsl:attribute>
          <xsl:attribute name="aria-current">page</xsl:attribute>
        </xsl:if>
        <xsl:text>E-mail</xsl:text>
      </a>
    </nav>
  </xsl:template>

  <xsl:template match="messages" mode="layout">
    <xsl:apply-templates select="message" mode="layout"/>
  </xsl:template>

  <xsl:template match="message" mode="layout">
    <div class="message {@type}" role="alert">
      <strong>
        <xsl:choose>
          <xsl:when test="@type = 'error'">Error: </xsl:when>
          <xsl:when test="@type = 'warn'">Warning: </xsl:when>
          <xsl:otherwise>Note: </xsl:otherwise>
        </xsl:choose>
      </strong>
      <span class="text"><xsl:value-of select="."/></span>
      <xsl:if test="@type = 'confirm'">
        <xsl:text> </xsl:text>
        <a href="{@yeshref}">Yes</a>
        <xsl:text> </xsl:text>
        <a href="{@nohref}">No</a>
      </xsl:if>
    </div>
  </xsl:template>

  <!-- The console's one style sheet. It travels inside the pages because the
       console serves static files of picture, page and stylesheet kinds only. -->
  <xsl:template name="layout-style">
    <style>
      body { font-family: sans-serif; margin: 0; color: #1a1a1a; background: #f6f8fb; }
      header.top { display: flex; align-items: center; gap: 0.6em; padding: 0.8em 1.5em;
                   background: #24446e; color: #fff; }
      header.top h1 { font-size: 1.4em; margin: 0; }
      header.top .about { margin-left: auto; font-size: 0.9em; opacity: 0.9; }
      header.top .about a { color: #fff; }
      nav.bar { display: flex; gap: 0.2em; padding: 0 1.5em; background: #e3e9f3;
                border-bottom: 1px solid #8a9bb5; }
      nav.bar a { padding: 0.55em 0.9em; color: #24446e; text-decoration: none; }
      nav.bar a:hover { background: #d0dbeb; }
      nav.bar a.current { background: #f6f8fb; font-weight: bold; }
      main { padding: 1em 1.5em; max-width: 60em; }
      table { border-collapse: collapse; margin: 0.8em 0; background: #fff; }
      th, td { border: 1px solid #8a9bb5; padding: 0.35em 0.8em; text-align: left; }
      th { background: #e3e9f3; }
      input[type=text], input[type=password] { width: 12em; }
      input[type=number] { width: 7em; }
      button { padding: 0.35em 1em; }
      fieldset { border: 1px solid #8a9bb5; background: #fff; margin: 0.8em 0; }
      .panel { border: 1px solid #8a9bb5; background: #fff; padding: 0.6em 1em; margin: 0.8em 0; }
      .actions { display: flex; gap: 0.6em; margin: 0.8em 0; }
      .message { padding: 0.5em 0.8em; margin: 0.6em 0; border: 1px solid; }
      .error { background: #fde8e8; border-color: #c0392b; }
      .warn { background: #fff6dc; border-color: #b7950b; }
      .info, .confirm { background: #e8f1fd; border-color: #2e6db4; }
      .note { color: #555; }
      .saved { color: #1d5e2b; }
      .not-answering { color: #c0392b; }
    </style>
  </xsl:template>
</xsl:stylesheet>
