// Sets or unsets environment variables for one test and restores them after.
// Not thread-safe: use it before the code under test starts threads.
#ifndef VP_TESTS_SUPPORT_ENV_GUARD_H_
#define VP_TESTS_SUPPORT_ENV_GUARD_H_

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace vp_test {

class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  EnvGuard& Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  EnvGuard& Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
    return *this;
  }

 private:
  void Save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vp_test

#endif  // VP_TESTS_SUPPORT_ENV_GUARD_H_
