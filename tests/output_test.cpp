// output_test.cpp - URL keys, group titles and start-line escaping.
#include <gtest/gtest.h>

#include "output/group_output.h"
#include "output/result_files.h"

using namespace output;

namespace {

// The scheme goes, "www." stays, letter case counts, and the three removals
// run in order on each other's result.
TEST(OutputTest, UrlKey) {
  const struct {
    const char* name;
    const char* line;
    const char* key;
  } rows[] = {
      {"http", "http://x1", "x1"},
      {"https", "https://x1", "x1"},
      {"ftp", "ftp://x1", "x1"},
      {"www stays", "www.x1", "www.x1"},
      {"https then www", "https://www.x1", "www.x1"},
      {"scheme alone", "ftp://", ""},
      {"https then http", "https://http://x1", "x1"},
      {"ftp then http stays", "ftp://http://x1", "http://x1"},
      {"capitals stay", "HTTP://x1", "HTTP://x1"},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(make_url_key(row.line).bytes(), row.key);
  }
}

TEST(OutputTest, GroupTitleDoublesEquals) {
  EXPECT_EQ(make_group_title("x1/a?b=c&d=e").bytes(), "x1/a?b--c&d--e");
  EXPECT_EQ(make_group_title("a==b").bytes(), "a----b");
  EXPECT_EQ(make_group_title("").bytes(), "");
}

// Characters the Windows command processor acts on are escaped in start lines.
TEST(OutputTest, StartLineEscaping) {
  const struct {
    const char* name;
    const char* line;
    const char* escaped;
  } rows[] = {
      {"plain", "http://x1/a?b=c", "http://x1/a?b=c"},
      {"ampersand", "http://x/?a=1&b=2", "http://x/?a=1^&b=2"},
      {"pipe and caret", "www.x/|^", "www.x/^|^^"},
      {"redirections", "www.x/<a>b", "www.x/^<a^>b"},
      {"percent", "http://x/a%20b", "http://x/a%%20b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(batch_escaped(row.line), row.escaped);
  }
}

}  // namespace
