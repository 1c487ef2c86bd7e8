// Every text the program shows, on this computer or on the iPad, speaks of
// this computer and its desktop: no literal of the program's sources (the
// English and Chinese of each L() pair, the Chinese-only notices, the names
// it gives) and no text of the viewer page names a Mac, macOS or its parts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace mirava {
namespace {

struct Literal {
  std::string file;
  int line = 0;
  std::string text;
};

std::ostream& operator<<(std::ostream& out, const Literal& l) {
  return out << l.file << ":" << l.line << ": \"" << l.text << "\"";
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The string literals of one C++ source, comments and character literals
// skipped; a raw string R"d(...)d" is taken whole.
std::vector<Literal> cppLiterals(const std::string& file, const std::string& source) {
  std::vector<Literal> found;
  int line = 1;
  std::size_t i = 0;
  const std::size_t n = source.size();
  auto advance = [&](std::size_t to) {
    for (; i < to && i < n; ++i)
      if (source[i] == '\n') ++line;
  };
  while (i < n) {
    const char c = source[i];
    if (c == '/' && i + 1 < n && source[i + 1] == '/') {
      advance(source.find('\n', i) == std::string::npos ? n : source.find('\n', i));
    } else if (c == '/' && i + 1 < n && source[i + 1] == '*') {
      const std::size_t end = source.find("*/", i + 2);
      advance(end == std::string::npos ? n : end + 2);
    } else if (c == 'R' && i + 1 < n && source[i + 1] == '"' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(source[i - 1])) || source[i - 1] == '_'))) {
      const std::size_t open = source.find('(', i + 2);
      if (open == std::string::npos) break;
      const std::string close = ")" + source.substr(i + 2, open - i - 2) + "\"";
      const std::size_t end = source.find(close, open + 1);
      const std::size_t stop = end == std::string::npos ? n : end;
      found.push_back({file, line, source.substr(open + 1, stop - open - 1)});
      advance(stop + close.size());
    } else if (c == '"' || c == '\'') {
      const int at = line;
      std::string text;
      std::size_t j = i + 1;
      for (; j < n && source[j] != c && source[j] != '\n'; ++j) {
        if (source[j] == '\\' && j + 1 < n) ++j;
        text += source[j];
      }
      if (c == '"') found.push_back({file, at, text});
      advance(j + 1);
    } else {
      ++i;
      if (c == '\n') ++line;
    }
  }
  return found;
}

// The lines of the viewer page, its comments left out: its texts and their
// Chinese twins sit in its script.
std::vector<Literal> pageLines(const std::string& file, const std::string& page) {
  std::vector<Literal> found;
  std::istringstream lines(page);
  std::string text;
  for (int line = 1; std::getline(lines, text); ++line) {
    const auto first = text.find_first_not_of(" \t");
    if (first != std::string::npos && (text.compare(first, 2, "//") == 0 || text.compare(first, 4, "<!--") == 0)) continue;
    found.push_back({file, line, text});
  }
  return found;
}

// What a Linux user must not read: the Mac itself (a word of its own, as in
// "your Mac" or "这台 Mac", not a part of a longer name), the system, its
// display and settings, in English and in Chinese.
const std::regex& macWords() {
  static const std::regex words(
      "(^|[^A-Za-z0-9_])Mac($|[^A-Za-z0-9_])|macOS|Mac OS|OS X|Retina|System Settings|System Preferences|Finder|"
      "(^|[^A-Za-z0-9_])Dock($|[^A-Za-z0-9_])|系统设置|系统偏好设置|访达|程序坞|视网膜");
  return words;
}

std::string sourceDir() {
  const char* dir = std::getenv("MIRAVA_SOURCE_DIR");
  return dir ? dir : "";
}

// The scan finds what it looks for: each way a text can name a Mac, and
// none of the names that only look alike.
TEST(UserTextsTest, TheScanTellsMacWordsFromLookAlikes) {
  struct Case {
    const char* source;
    bool names;
  };
  const Case cases[] = {
      {R"(L("Connecting to your Mac…", "正在连接电脑…"))", true},
      {R"(L("Connecting…", "正在连接 Mac…"))", true},
      {R"x(std::string m = "这台Mac";)x", true},
      {R"(f("This macOS version"))", true},
      {R"(f("Retina display mode"))", true},
      {R"(f("in System Settings"))", true},
      {R"(f("打开系统设置里的录屏权限"))", true},
      {R"x(f(R"(Mac)"))x", true},
      {R"(f("a\"Mac\""))", true},
      {R"(f("MacReporter", "iMac14,2", "Macroblock", "mac"))", false},
      {R"(// Mac in a comment
         /* and "Mac" in another */ f('"'); MacReporter::shared())", false},
      {R"(f("DockSide", "dock"))", false},
  };
  for (const auto& c : cases) {
    bool names = false;
    for (const auto& literal : cppLiterals("case", c.source)) names = names || std::regex_search(literal.text, macWords());
    EXPECT_EQ(names, c.names) << c.source;
  }
}

TEST(UserTextsTest, NoTextOfTheProgramNamesAMac) {
  const std::filesystem::path root = sourceDir();
  ASSERT_TRUE(std::filesystem::is_directory(root / "src")) << root;
  std::vector<Literal> literals;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "src")) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
    const std::string file = std::filesystem::relative(entry.path(), root).string();
    for (auto& literal : cppLiterals(file, readAll(entry.path()))) literals.push_back(std::move(literal));
  }
  // The window's own words are among what was read.
  ASSERT_TRUE(std::any_of(literals.begin(), literals.end(), [](const Literal& l) { return l.text == "未连接"; }))
      << "the sources were not read";
  for (const std::string page : {"resources/viewer.html", "resources/mirava.desktop"}) {
    ASSERT_TRUE(std::filesystem::exists(root / page)) << page;
    for (auto& line : pageLines(page, readAll(root / page))) literals.push_back(std::move(line));
  }
  for (const auto& literal : literals) EXPECT_FALSE(std::regex_search(literal.text, macWords())) << literal;
}

}  // namespace
}  // namespace mirava
