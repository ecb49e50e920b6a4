/*
 * Finds the first candidate path for a program that the caller's isProgram test accepts, walking a
 * PATH-like list under POSIX or Windows rules, with no filesystem access of its own.
 * findOnSearchPath picks the rule; each rule splits the list with split, builds candidates in list
 * order and stops at the first one accepted.
 */
#include "os/search_path.h"

#include <vector>

#include "text/ascii.h"

namespace os {

namespace {

// Keeps empty pieces: "a::b" gives "a", "", "b", and "" gives one empty piece, so an empty POSIX
// list still tries "./name".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t end = s.find(sep);
    parts.push_back(s.substr(0, end));
    if (end == std::string_view::npos) return parts;
    s.remove_prefix(end + 1);
  }
}

std::string findPosix(std::string_view name, std::string_view pathList,
                      const std::function<bool(const std::string&)>& isProgram) {
  for (std::string_view dir : split(pathList, ':')) {
    std::string candidate = dir.empty() ? "." : std::string(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (isProgram(candidate)) return candidate;
  }
  return "";
}

// PATHEXT's endings that start a program itself: a .bat or .cmd would go through cmd, whose
// quoting of the hook's command differs from sh's.
std::vector<std::string> programEndings(std::string_view pathext) {
  std::vector<std::string> endings;
  for (std::string_view e : split(pathext, ';')) {
    std::string lower = text::asciiLower(e);
    if (lower == ".com" || lower == ".exe") endings.emplace_back(e);
  }
  if (endings.empty()) endings = {".COM", ".EXE"};
  return endings;
}

std::string findWindows(std::string_view name, std::string_view pathList, std::string_view pathext,
                        const std::function<bool(const std::string&)>& isProgram) {
  std::vector<std::string> endings = programEndings(pathext);
  for (std::string_view dir : split(pathList, ';')) {
    // Quotes come off before the empty check, so a quoted empty entry is skipped too.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    std::string base(dir);
    if (base.back() != '\\' && base.back() != '/') base += '\\';
    base += name;
    // Every ending is tried in one folder before the next folder, so folder order outranks ending
    // order.
    for (const std::string& ending : endings) {
      if (isProgram(base + ending)) return base + ending;
    }
  }
  return "";
}

}  // namespace

std::string findOnSearchPath(std::string_view name, std::string_view pathList, std::string_view pathext,
                             PathRules rules, const std::function<bool(const std::string&)>& isProgram) {
  if (rules == PathRules::Posix) return findPosix(name, pathList, isProgram);
  return findWindows(name, pathList, pathext, isProgram);
}

}  // namespace os
