/*
 * Looks up socat, then nc, on the search path and returns one console line for each missing
 * program, in that order.
 */
#include "service/startup_checks.h"

#include "sys/program_search.h"

namespace portfwd {

std::vector<std::string> startup_problems() {
  std::vector<std::string> problems;
  if (!find_on_path("socat"))
    problems.push_back(
        "启动检查: 在搜索路径中找不到 socat，无法启动任何转发 (安装 socat，或把 portfwd-relay "
        "所在的目录放到 PATH 最前面)");
  if (!find_on_path("nc"))
    problems.push_back(
        "启动检查: 在搜索路径中找不到 nc，延迟将一直显示为 N/A (安装 netcat-openbsd)");
  // An empty vector means both were found; the caller only reports these lines.
  return problems;
}

}  // namespace portfwd
