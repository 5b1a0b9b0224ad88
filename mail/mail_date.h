#pragma once

#include <ctime>
#include <string>

namespace qv {

// A Date header value as RFC 5322 writes it, with English day and month
// names whatever the locale and a numeric zone:
// "Fri, 18 Dec 2026 19:05:09 +0100".
std::string FormatMailDate(const std::tm& local, long utcOffsetSeconds);

}  // namespace qv
