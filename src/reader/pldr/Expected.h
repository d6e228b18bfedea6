// Checked results for the dump reader.
//
// Every operation that reads from a dump returns an Expected<T>: either the
// value, or an Error that names the file offset at which reading stopped and
// what was expected there. Nothing in the reader throws.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace pldr {

struct Error {
    uint64_t offset = 0;  // file offset where the problem was found
    std::string what;     // what was expected there, or what is wrong

    // "offset 1234: expected ..." — the form every pldr message uses.
    std::string message() const { return "offset " + std::to_string(offset) + ": " + what; }
};

template <class T>
class [[nodiscard]] Expected {
  public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
    Expected(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    T&& operator*() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const Error& error() const { return std::get<1>(v_); }
    Error takeError() { return std::move(std::get<1>(v_)); }

    T valueOr(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

  private:
    std::variant<T, Error> v_;
};

}  // namespace pldr
