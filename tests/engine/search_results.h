#pragma once
// Search results compared and printed by their three texts, for tests.

#include <ostream>

#include "engine/web_search.h"

namespace quorvel::engine::search {

inline bool operator==(const SearchResult& a, const SearchResult& b) {
  return a.title == b.title && a.url == b.url && a.snippet == b.snippet;
}

inline std::ostream& operator<<(std::ostream& out, const SearchResult& r) {
  return out << "{" << r.title << " | " << r.url << " | " << r.snippet << "}";
}

}  // namespace quorvel::engine::search
