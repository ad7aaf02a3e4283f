// The control page's rendering: the table, the empty case, the banners, and
// escaping.
#include "control/page.h"

#include <gtest/gtest.h>

namespace portfwd {
namespace {

TEST(page, empty_table_renders) {
  forwarding_table table;
  std::string html = render_page(page_template, table);
  EXPECT_NE(html.find("<html"), std::string::npos);
  EXPECT_EQ(html.find("data-port="), std::string::npos);
  // No failure, no banner: an empty text must not make an empty red bar.
  EXPECT_EQ(html.find("id=\"reload-skipped\""), std::string::npos);
  EXPECT_NE(html.find("id=\"load-failure\" class=\"banner error\" role=\"alert\" hidden>"),
            std::string::npos);
  page_inputs failed;
  failed.reload_skipped = "没有重新加载 config.json";
  failed.load_failure = "加载配置失败";
  html = render_page(page_template, table, failed);
  EXPECT_NE(html.find("role=\"alert\">没有重新加载 config.json</p>"), std::string::npos);
  EXPECT_NE(html.find("role=\"alert\">加载配置失败</p>"), std::string::npos);
}

TEST(page, values_are_escaped) {
  forwarding_table table;
  forwarding_info info;
  info.protocol = "tcp";
  info.remote_host = "<b>&\"'";
  info.remote_port = "80";
  info.status = "running";
  info.latency = "3ms";
  table.assign("8080", info);
  std::string html = render_page(page_template, table);
  EXPECT_EQ(html.find("<b>&"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;&amp;&quot;&apos;"), std::string::npos);
  EXPECT_NE(html.find("8080"), std::string::npos);
}

TEST(page, a_broken_template_throws) {
  forwarding_table table;
  EXPECT_THROW(render_page("{{#running_socats}} never closed", table), std::runtime_error);
}

}  // namespace
}  // namespace portfwd
