// TIWTableView: a read-only table of text on a web page, with a caption and
// a header row, written as an HTML table (caption, column headers with
// scope="col"), so that a screen reader announces each cell with its column.
// Cells are plain text (escaped), each set apart in its own direction
// (dir="auto"), so that right-to-left letters or direction controls in a
// name reorder nothing around it. The table scrolls inside its bounds.
//
// Thread safety: none; a control of one form. Lifetime: owned by its form.
#pragma once

#include <string>
#include <vector>

#include <quelm/platform/iw/IWControls.h>

namespace quelm {

class TIWTableView : public TIWControl {
 public:
  explicit TIWTableView(TComponent* AOwner);
  static const TClassInfo& StaticClassInfo();
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }

  const std::string& Caption() const { return FCaption; }
  void SetCaption(std::string v) { FCaption = std::move(v); }
  const std::vector<std::string>& Columns() const { return FColumns; }
  void SetColumns(std::vector<std::string> columns) { FColumns = std::move(columns); }
  // Each row has one cell per column; missing cells show empty.
  const std::vector<std::vector<std::string>>& Rows() const { return FRows; }
  void SetRows(std::vector<std::vector<std::string>> rows) { FRows = std::move(rows); }
  // Shown in place of the rows when there are none.
  const std::string& EmptyText() const { return FEmptyText; }
  void SetEmptyText(std::string v) { FEmptyText = std::move(v); }
  // The column, by position, whose cells are UTC times in the form
  // TzelAuditLog writes: the browser shows each in its own time zone, on one
  // line, with the UTC time on hover (the page script; without it the UTC
  // time shows). -1 (the default): none.
  int TimeColumn() const { return FTimeColumn; }
  void SetTimeColumn(int v) { FTimeColumn = v; }

  void Render(TIWRenderContext& ctx) const override;
  // The rows, one line each, cells separated by " | " (the empty text when
  // there are none).
  std::string ShownText() const override;

 private:
  std::string FCaption;
  std::vector<std::string> FColumns;
  std::vector<std::vector<std::string>> FRows;
  std::string FEmptyText;
  int FTimeColumn = -1;
};

}  // namespace quelm
