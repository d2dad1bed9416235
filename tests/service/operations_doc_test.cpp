// The operations table a host developer reads, docs/operations.md, against
// the service's own: the same operations in handshake order, each on the
// thread the request loop runs it on.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "service/operations.h"

namespace melodara {
namespace {

struct DocRow {
  std::string name;
  std::string thread;
  std::size_t cells = 0;
};

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

// The rows of the table whose first cell is a name in backticks.
std::vector<DocRow> operation_rows(std::istream& in) {
  std::vector<DocRow> rows;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("| `")) continue;
    std::vector<std::string> cells;
    std::size_t start = 1;
    for (std::size_t bar = line.find('|', start); bar != std::string::npos; bar = line.find('|', start)) {
      cells.push_back(trimmed(std::string_view(line).substr(start, bar - start)));
      start = bar + 1;
    }
    DocRow row;
    row.cells = cells.size();
    const std::string& first = cells.front();
    row.name = first.size() >= 2 && first.back() == '`' ? first.substr(1, first.size() - 2) : first;
    row.thread = cells.back();
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(OperationsDoc, ListsEveryOperationInHandshakeOrderWithItsThread) {
  std::ifstream doc(std::string(MELODARA_SOURCE_DIR) + "/docs/operations.md");
  ASSERT_TRUE(doc) << "docs/operations.md is missing";
  const std::vector<DocRow> rows = operation_rows(doc);
  ASSERT_EQ(rows.size(), SUPPORTED_OPERATIONS.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const DocRow& row = rows[i];
    EXPECT_EQ(row.name, SUPPORTED_OPERATIONS[i]) << "row " << i + 1;
    EXPECT_EQ(row.cells, 4u) << row.name;
    const Operation* op = find_operation(row.name);
    ASSERT_NE(op, nullptr) << row.name;
    EXPECT_EQ(row.thread, op->runs_on == RunsOn::WorkerThread ? "worker" : "main") << row.name;
  }
}

}  // namespace
}  // namespace melodara
