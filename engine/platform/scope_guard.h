// Scope guards: run a cleanup when a scope is left.
//
//   ScopeGuard g([&] { Undo(); });         runs on every way out unless Dismiss() was called;
//   FailureGuard g([&] { Rollback(); });   runs only when the scope is left by an exception.
//
// Guards are neither copyable nor movable, so a cleanup can never run twice. A cleanup must not
// throw: the guards run it from a destructor; one that may fail catches its own errors (which is
// right only because another failure is already propagating, or because the scope's own result
// does not depend on it).
#pragma once

#include <exception>
#include <utility>

namespace engine {

template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() {
    if (active_) f_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ScopeGuard(ScopeGuard&&) = delete;
  ScopeGuard& operator=(ScopeGuard&&) = delete;

  // The cleanup will not run.
  void Dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

template <typename F>
class FailureGuard {
 public:
  explicit FailureGuard(F f) : f_(std::move(f)), exceptions_(std::uncaught_exceptions()) {}
  ~FailureGuard() {
    if (std::uncaught_exceptions() > exceptions_) f_();
  }
  FailureGuard(const FailureGuard&) = delete;
  FailureGuard& operator=(const FailureGuard&) = delete;
  FailureGuard(FailureGuard&&) = delete;
  FailureGuard& operator=(FailureGuard&&) = delete;

 private:
  F f_;
  int exceptions_;
};

}  // namespace engine
