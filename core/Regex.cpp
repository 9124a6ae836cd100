/*
 * Wraps GLib's regular expressions behind a shared, type-erased handle. `compile` makes the
 * handle; the matching methods pass it back to GLib through `raw`, with the text's explicit length
 * because a view need not end in NUL.
 */
#include "core/Regex.h"

#include <glib.h>

namespace mavrel {
namespace {

GRegex* raw(const std::shared_ptr<void>& regex) {
  return static_cast<GRegex*>(regex.get());
}

}  // namespace

void Regex::Unref::operator()(void* regex) const {
  g_regex_unref(static_cast<GRegex*>(regex));
}

// The pattern is copied first because `g_regex_new` reads up to a terminating NUL. The error
// detail is dropped, so a caller learns only that compiling failed.
std::optional<Regex> Regex::compile(std::string_view pattern, Case matchCase) {
  const std::string owned(pattern);
  const auto flags = static_cast<GRegexCompileFlags>(
      G_REGEX_OPTIMIZE | (matchCase == Case::Insensitive ? G_REGEX_CASELESS : 0));
  GRegex* regex = g_regex_new(owned.c_str(), flags, static_cast<GRegexMatchFlags>(0), nullptr);
  if (!regex) {
    return std::nullopt;
  }
  Regex compiled;
  compiled._regex = std::shared_ptr<void>(regex, Unref{});
  return compiled;
}

// Anchors only the start: "ab" matches "abc" unless the pattern itself ends in "$".
bool Regex::matchesAtStart(std::string_view text) const {
  return g_regex_match_full(raw(_regex), text.data(), static_cast<gssize>(text.size()), 0,
                            G_REGEX_MATCH_ANCHORED, nullptr, nullptr);
}

bool Regex::search(std::string_view text) const {
  return g_regex_match_full(raw(_regex), text.data(), static_cast<gssize>(text.size()), 0,
                            static_cast<GRegexMatchFlags>(0), nullptr, nullptr);
}

std::optional<std::vector<std::optional<std::string>>> Regex::groupsAtStart(
    std::string_view text) const {
  GMatchInfo* info = nullptr;
  const bool matched =
      g_regex_match_full(raw(_regex), text.data(), static_cast<gssize>(text.size()), 0,
                         G_REGEX_MATCH_ANCHORED, &info, nullptr);
  std::optional<std::vector<std::optional<std::string>>> groups;
  if (matched) {
    groups.emplace();
    const int count = g_regex_get_capture_count(raw(_regex));
    for (int i = 0; i <= count; ++i) {
      int start = -1;
      int end = -1;
      // Groups without a part in the match keep a slot, so indexes stay those of the pattern:
      // "(a)|(b)" on "a" gives "a", "a", none.
      if (g_match_info_fetch_pos(info, i, &start, &end) && start >= 0) {
        groups->push_back(std::string(text.substr(start, end - start)));
      } else {
        groups->push_back(std::nullopt);
      }
    }
  }
  // GLib hands out the match info even when nothing matched, so it is freed on both paths.
  g_match_info_free(info);
  return groups;
}

}  // namespace mavrel
