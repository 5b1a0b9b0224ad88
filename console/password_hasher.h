#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Turns a password into the text that is stored for it, and checks a
// password against such a text. The accounts keep only these texts.
//
// Threading: implementations may be called from any thread at once.
class PasswordHasher {
 public:
  virtual ~PasswordHasher() = default;

  // The text to store for `password` (a fresh random salt each time);
  // nothing when it cannot be made (no memory for the hash).
  virtual std::optional<std::string> Hash(std::string_view password) = 0;

  // Whether `password` is the one `stored` was made from.
  virtual bool Matches(const std::string& stored, std::string_view password) = 0;

  // Whether `stored` was made with other costs than Hash uses now.
  virtual bool NeedsRehash(const std::string& stored) = 0;
};

}  // namespace qv
