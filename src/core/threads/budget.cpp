/*
 * Picks the default worker-thread count from a snapshot of two environment variables and the
 * processor count, and collects warnings for values it ignores or that oversubscribe. Each raw
 * value must be valid UTF-8. It is trimmed of Unicode white space by code point, the OpenMP value
 * is cut at its first comma, and the rest is parsed as a decimal count. The first variable that
 * yields a positive count decides; otherwise the affinity-mask processor count is used.
 */
#include "core/threads/budget.hpp"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace quorix_core::threads {
namespace {

// Code points of a valid UTF-8 string, with the byte offset of each; nullopt
// for invalid UTF-8 (overlong forms, surrogates, values above U+10FFFF).
struct CodePoint {
  char32_t value;
  std::size_t offset, length;
};

// The lead byte sets the length and the payload bits, and each continuation byte must match
// 10xxxxxx. min rejects overlong forms: C0 80 decodes to 0 with length 2, which is below 0x80, so
// the whole string fails. A sequence cut short by the end of the string also fails; an empty
// string yields an empty list.
std::optional<std::vector<CodePoint>> decode_utf8(std::string_view s) {
  std::vector<CodePoint> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0, min = 0;
    if (b0 < 0x80) {
      len = 1, cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back({cp, i, len});
    i += len;
  }
  return out;
}

// Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) {
  const auto cps = decode_utf8(s);  // s is valid UTF-8 here
  std::size_t first = 0, last = cps->size();
  while (first < last && is_white_space((*cps)[first].value)) ++first;
  while (last > first && is_white_space((*cps)[last - 1].value)) --last;
  if (first == last) return {};
  const std::size_t begin = (*cps)[first].offset;
  // Offsets map the kept code points back to bytes, so the result is a slice of s in its original
  // encoding.
  const std::size_t end = (*cps)[last - 1].offset + (*cps)[last - 1].length;
  return s.substr(begin, end - begin);
}

// Optional single "+", then one or more ASCII digits, value at most 2^64 - 1.
std::optional<std::uint64_t> parse_count(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // A lone "+" leaves nothing and fails, and "-" fails below as a non-digit. Leading zeros pass
  // ("007" is 7), and "0" parses to 0 for the caller to judge.
  if (t.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    // Each digit checks both the multiply and the add, so "18446744073709551616" overflows on its
    // last digit and gives nullopt rather than a wrapped value.
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(ch - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// Characters that a quoted value shows as \u{hex}: controls, separators other
// than the blank, format characters, private use and noncharacters.
bool is_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xA0 || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
      (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) {
    return true;
  }
  if ((c >= 0x0600 && c <= 0x0605) || c == 0x061C || c == 0x06DD || c == 0x070F || c == 0x180E) return true;
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return true;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return true;
  if (c >= 0xE0000 && c <= 0xE007F) return true;
  return false;
}

// The value in double quotes with backslash escapes.
std::string quote(std::string_view value) {
  const auto cps = decode_utf8(value);
  std::string out = "\"";
  for (const auto& cp : *cps) {
    switch (cp.value) {
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (is_unprintable(cp.value)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp.value));
      out += buf;
    } else {
      out.append(value.substr(cp.offset, cp.length));
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string oversubscription_warning(const std::string& name, std::uint64_t threads, std::uint64_t cpus) {
  return name + " requests " + std::to_string(threads) + " threads but this process may use " +
         std::to_string(cpus) + " CPUs; oversubscription slows dense linear algebra";
}

Budget budget_from_environment(const Environment& env, std::uint64_t cpus) {
  Budget b;
  b.cpus = cpus;
  // The order sets priority: a usable QUORIXFAST_NUM_THREADS returns before OMP_NUM_THREADS is
  // read.
  for (const char* name : {kThreadsVariable, kOmpVariable}) {
    const auto it = env.find(name);
    if (it == env.end()) continue;
    const std::string_view raw = it->second;
    // Values that are not valid UTF-8 are skipped without a warning, which also keeps trim and
    // quote from seeing them.
    if (!decode_utf8(raw)) continue;
    std::string_view t = trim(raw);
    const bool omp = it->first == kOmpVariable;
    // Only the first item of a comma-separated OpenMP list counts: "4, 2" gives 4, while ",4"
    // leaves nothing and is skipped silently.
    if (omp) t = trim(t.substr(0, t.find(',')));
    if (t.empty()) continue;
    const auto value = parse_count(t);
    if (!value) {
      b.warnings.push_back("ignored " + it->first + "=" + quote(raw) + ": expected a positive integer");
      continue;
    }
    // Zero falls through to the next variable or to the processor count, without a warning.
    if (*value == 0) continue;
    b.threads = std::min(*value, kMaxThreads);
    b.source = BudgetSource::Environment;
    b.variable = it->first;
    // The test runs after the cap: with 8 CPUs, 100000 becomes 65535 and still warns.
    if (b.threads > cpus) {
      b.warnings.push_back(oversubscription_warning(b.variable, b.threads, cpus));
    } else if (omp && b.threads < cpus) {
      b.warnings.push_back("OMP_NUM_THREADS limits quorix-fast to " + std::to_string(b.threads) + " of " +
                           std::to_string(cpus) +
                           " CPUs; set QUORIXFAST_NUM_THREADS or call set_num_threads to override");
    }
    return b;
  }
  // The processor count is the one value not capped at 65535.
  b.source = BudgetSource::AvailableParallelism;
  b.threads = cpus;
  return b;
}

Environment environment_snapshot() {
  Environment env;
  for (const char* name : {kThreadsVariable, kOmpVariable}) {
    // Only the two consulted variables are copied; an unset variable is absent rather than empty.
    if (const char* v = std::getenv(name)) env.emplace(name, v);
  }
  return env;
}

std::uint64_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first. If that call fails or counts no CPUs, the online processor
  // count is used, and 1 if that is unavailable too.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint64_t>(n);
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

std::string Budget::source_name() const {
  switch (source) {
    case BudgetSource::SetNumThreads: return "set_num_threads";
    case BudgetSource::Environment: return variable;
    case BudgetSource::AvailableParallelism: return "available_parallelism";
  }
  return {};
}

}  // namespace quorix_core::threads
