// JSON on nlohmann ordered_json, with the system's conventions:
//  - records declare their fields once, in output order, for both directions:
//      struct Job {
//        std::string id, remote_id;
//        template <class Self, class V> static void Fields(Self& self, V& v) {
//          v("id", self.id);
//          v("remote_id", self.remote_id, base::kOmitEmpty);
//        }
//      };
//  - output escapes < > & U+2028 U+2029, replaces invalid UTF-8 by U+FFFD and
//    ends with one newline (EncodeJSON);
//  - the strict reader takes exactly one value, refuses unknown fields and
//    matches keys ignoring case (exact match first);
//  - the settings overlay decodes a stored value onto the caller's defaults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"
#include "platform/base/strings.h"

namespace zivudez::base {

using Json = nlohmann::ordered_json;

// The strict reader's two refusals.
extern const Error ErrInvalidJSON;  // "invalid JSON"
extern const Error ErrNotOneJSON;   // "expected one JSON object"

enum FieldFlag { kKeep = 0, kOmitEmpty = 1 };

// `text` (one JSON value) re-indented by two spaces per level, token by
// token: keys, numbers and string escapes stay exactly as written, empty
// objects and lists stay "{}" and "[]", white space before the value is
// dropped and white space after it kept. Text that is not one JSON value
// fails with the parser's reason ("parse error at line 1, column 1: ..."),
// wrapping ErrNotJSON.
extern const Error ErrNotJSON;  // "reply is not valid JSON"
Result<std::string> IndentJSON(std::string_view text);

// The value with the system's escaping and a trailing newline.
std::string EncodeJSON(const Json& value);
// The same without the newline.
std::string EncodeJSONCompact(const Json& value);

// Parses a whole text as one JSON value (white space around it allowed).
Result<Json> ParseJSON(std::string_view text);

// `body` holds the request body, read up to limit+1 bytes (or all of it when
// shorter). The first value must end within `limit` bytes (else
// ErrInvalidJSON) and be followed only by white space within the limit
// (else ErrNotOneJSON).
Result<Json> ReadOneJSON(std::string_view body, size_t limit);

namespace json_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

struct Encoder;
struct Decoder;

}  // namespace json_detail

template <class T>
Json ToJson(const T& value);
template <class T>
Status FromJson(const Json& j, T& out, bool strict);

namespace json_detail {

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Json>) {
    return v.is_null();
  } else {
    return false;
  }
}

struct Encoder {
  Json out = Json::object();
  template <class F>
  void operator()(const char* name, const F& field, int flags = kKeep) {
    if ((flags & kOmitEmpty) && IsEmpty(field)) return;
    out[name] = ToJson(field);
  }
};

Status TypeError(std::string_view want, const Json& got);

struct Decoder {
  const Json& in;
  bool strict;
  std::set<std::string> seen;
  Status status;

  template <class F>
  void operator()(const char* name, F& field, int /*flags*/ = kKeep) {
    if (!status) return;
    const Json* value = nullptr;
    std::string matched;
    if (auto it = in.find(name); it != in.end()) {
      value = &*it;
      matched = it.key();
    } else {
      for (auto it2 = in.begin(); it2 != in.end(); ++it2) {
        if (!seen.count(it2.key()) && EqualFold(it2.key(), name)) {
          value = &*it2;
          matched = it2.key();
          break;
        }
      }
    }
    if (!value) return;
    seen.insert(matched);
    Status st = FromJson(*value, field, strict);
    if (!st) {
      std::string context = "field ";
      context += name;
      status = Error::Wrap(context, st.error());
    }
  }
};

}  // namespace json_detail

template <class T>
Json ToJson(const T& value) {
  using namespace json_detail;
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return Json(value);
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return Json(std::string(std::string_view(value)));
  } else if constexpr (IsVector<T>::value) {
    Json arr = Json::array();
    for (const auto& e : value) arr.push_back(ToJson(e));
    return arr;
  } else if constexpr (IsMap<T>::value) {
    Json obj = Json::object();
    for (const auto& [k, v] : value) obj[k] = ToJson(v);
    return obj;
  } else if constexpr (IsOptional<T>::value) {
    return value ? ToJson(*value) : Json(nullptr);
  } else {
    Encoder enc;
    T::Fields(value, enc);
    return std::move(enc.out);
  }
}

template <class T>
Status FromJson(const Json& j, T& out, bool strict) {
  using namespace json_detail;
  if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return Ok();
  } else {
    // null leaves the target as it is (optional: reset).
    if (j.is_null()) {
      if constexpr (IsOptional<T>::value) out.reset();
      return Ok();
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return TypeError("string", j);
      out = j.template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return TypeError("bool", j);
      out = j.template get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      if (j.is_number_unsigned()) {
        auto v = j.template get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeError("integer in range", j);
        out = static_cast<T>(v);
      } else if (j.is_number_integer()) {
        auto v = j.template get<int64_t>();
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
          return TypeError("integer in range", j);
        out = static_cast<T>(v);
      } else {
        return TypeError("integer", j);
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return TypeError("number", j);
      out = j.template get<T>();
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return TypeError("array", j);
      T result;
      for (const auto& e : j) {
        typename T::value_type item{};
        ZV_TRY(FromJson(e, item, strict));
        result.push_back(std::move(item));
      }
      out = std::move(result);
    } else if constexpr (IsMap<T>::value) {
      if (!j.is_object()) return TypeError("object", j);
      for (auto it = j.begin(); it != j.end(); ++it) {
        typename T::mapped_type item{};
        if (auto existing = out.find(it.key()); existing != out.end()) item = existing->second;
        ZV_TRY(FromJson(*it, item, strict));
        out[it.key()] = std::move(item);
      }
    } else if constexpr (IsOptional<T>::value) {
      typename T::value_type item{};
      if (out) item = *out;
      ZV_TRY(FromJson(j, item, strict));
      out = std::move(item);
    } else {
      if (!j.is_object()) return TypeError("object", j);
      Decoder dec{j, strict, {}, Ok()};
      T::Fields(out, dec);
      ZV_TRY(dec.status);
      if (strict) {
        for (auto it = j.begin(); it != j.end(); ++it)
          if (!dec.seen.count(it.key())) return Error::New("unknown field " + Quote(it.key()));
      }
    }
    return Ok();
  }
}

// The strict request reader: exactly one value within `limit`, unknown
// fields refused. Errors are ErrInvalidJSON or ErrNotOneJSON.
template <class T>
Status DecodeStrict(std::string_view body, size_t limit, T& out) {
  ZV_ASSIGN(Json j, ReadOneJSON(body, limit));
  if (!FromJson(j, out, /*strict=*/true)) return ErrInvalidJSON;
  return Ok();
}

// The settings overlay: `stored` decoded onto `target`; keys the stored
// object lacks keep the caller's values, unknown keys are ignored.
template <class T>
Status Overlay(std::string_view stored, T& target) {
  ZV_ASSIGN(Json j, ParseJSON(stored));
  return FromJson(j, target, /*strict=*/false);
}

}  // namespace zivudez::base
