#pragma once
// An error with a domain and a code, whose what() is the user-visible
// description (already in the interface language when it was made).

#include <stdexcept>
#include <string>

namespace mirava {

class DomainError : public std::runtime_error {
 public:
  DomainError(std::string domain, int code, const std::string& description)
      : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}

  const std::string& domain() const { return domain_; }
  int code() const { return code_; }

 private:
  std::string domain_;
  int code_;
};

}  // namespace mirava
