#pragma once

// The JSON writer of every file and answer vesk produces (key order as
// declared, shortest round-trip numbers), plus helpers for reading JSON. Any thread.

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::json {

// Appends a number in the shortest form that reads back to the same double:
// fixed notation, exponent only below 1e-6 or from 1e21 ("1e+21", "1.5e-7").
// NaN and infinities, which JSON cannot carry, are written as null.
void appendNumber(std::string& out, double v);
// Appends a quoted string: <, >, & as \u003c \u003e \u0026, U+2028/U+2029
// escaped, invalid UTF-8 replaced by \ufffd.
void appendString(std::string& out, std::string_view s);

std::string number(double v);
std::string quote(std::string_view s);

// A compact JSON writer. Keys come out in call order; the caller sorts map keys
// (see sortedKeys). Commas are placed automatically.
class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);

  Writer& value(std::string_view s);
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(double v);
  Writer& value(bool b);
  template <std::integral T>
  requires(!std::same_as<T, bool>) Writer& value(T v) {
    sep();
    out_ += std::to_string(v);
    return *this;
  }
  Writer& null();
  // An already encoded JSON text.
  Writer& raw(std::string_view json);

  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }
  // A list: null when absent (nullptr), [] when present and empty.
  template <class T>
  Writer& list(const std::vector<T>* items);
  template <class T>
  Writer& list(const std::vector<T>& items) {
    return list(&items);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void sep();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool afterKey_ = false;
};

template <class T>
Writer& Writer::list(const std::vector<T>* items) {
  if (items == nullptr) return null();
  beginArray();
  for (const auto& item : *items) value(item);
  return endArray();
}

// Reading: nlohmann::json, with parse errors turned into nullopt.
std::optional<nlohmann::json> parse(std::string_view text);

// Safe accessors: the fallback when the key is missing or of another type.
std::string getString(const nlohmann::json& j, const char* key, std::string fallback = "");
double getNumber(const nlohmann::json& j, const char* key, double fallback = 0);
int64_t getInt(const nlohmann::json& j, const char* key, int64_t fallback = 0);
bool getBool(const nlohmann::json& j, const char* key, bool fallback = false);

}  // namespace vesk::json
