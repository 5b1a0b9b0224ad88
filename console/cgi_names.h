#pragma once

#include <string>
#include <string_view>

namespace qv {

// Codes of the CGI name table: page names (the requested file name) and the
// values of the "func" parameter.
enum CgiCode : int {
  kCgiControllers = 0,  // "controllers.cgi"; also every name not in the table
  kCgiSnmp = 1,         // "snmp.cgi"
  kCgiEmail = 2,        // "email.cgi"
  kCgiSetSmtp = 3,
  kCgiAddRecipient = 4,
  kCgiDeleteRecipient = 5,
  kCgiShowEmail = 6,
  kCgiShowSnmp = 7,
  kCgiSetSnmp = 8,
};

// The code of `name`: exact, case-sensitive; 0 for a name not in the table.
// Threading: the table is built on first use and only read afterwards.
int LookupCgiCode(std::string_view name);

// The controller or destination index carried by a parameter name: the text
// after the last '_' read as hexadecimal ("trap_port_2" 2,
// "controller_httpport_a" 10); 0 when that text is empty or not hexadecimal;
// -1 when the name has no '_'.
int ParseIndexSuffix(std::string_view name);

}  // namespace qv
