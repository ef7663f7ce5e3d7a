#include <quelm/security/uIWTableView.h>

#include <quelm/platform/iw/IWHtml.h>
#include "platform/iw/internal/IWRender.h"

namespace quelm {

const TClassInfo& TIWTableView::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TIWTableView>("TIWTableView", &TIWControl::StaticClassInfo())
                                     .String("Caption", &TIWTableView::Caption, &TIWTableView::SetCaption, "")
                                     .String("EmptyText", &TIWTableView::EmptyText, &TIWTableView::SetEmptyText, "")
                                     .Creatable()
                                     .Build();
  return info;
}

TIWTableView::TIWTableView(TComponent* AOwner) : TIWControl(AOwner) {}

void TIWTableView::Render(TIWRenderContext& ctx) const {
  const std::string id = ctx.IdOf(*this);
  // The scrolling box takes the focus, so the rows can be scrolled by keys,
  // and is named by the caption for whoever reaches it.
  std::string html = "<div id=\"" + HtmlEscape(id) + "\" class=\"iw-table\" tabindex=\"0\" role=\"region\"";
  if (!FCaption.empty()) html += " aria-label=\"" + HtmlEscape(FCaption) + "\"";
  html += "><table>";
  if (!FCaption.empty()) html += "<caption>" + HtmlEscape(FCaption) + "</caption>";
  html += "<thead><tr>";
  for (const std::string& c : FColumns) html += "<th scope=\"col\">" + HtmlEscape(c) + "</th>";
  html += "</tr></thead><tbody>";
  if (FRows.empty() && !FEmptyText.empty()) {
    html += "<tr><td colspan=\"" + std::to_string(FColumns.empty() ? 1 : FColumns.size()) + "\">" +
            HtmlEscape(FEmptyText) + "</td></tr>";
  }
  for (const std::vector<std::string>& row : FRows) {
    html += "<tr>";
    for (std::size_t i = 0; i < FColumns.size(); ++i) {
      const std::string cell = HtmlEscape(i < row.size() ? row[i] : std::string());
      if (static_cast<int>(i) == FTimeColumn && !cell.empty())
        html.append("<td class=\"iw-time\"><time datetime=\"")
            .append(cell)
            .append("\" title=\"")
            .append(cell)
            .append("\" data-iw-local=\"1\">")
            .append(cell)
            .append("</time></td>");
      else
        html += "<td dir=\"auto\">" + cell + "</td>";
    }
    html += "</tr>";
  }
  html += "</tbody></table></div>";
  ctx.Write(html);
  ctx.Rule(id, BaseStyle() + "overflow:auto;");
  ctx.RuleSelector("#" + id + " table", "border-collapse:collapse;width:100%;");
  ctx.RuleSelector("#" + id + " th, #" + id + " td",
                   "border:1px solid #B0C4DE;padding:2px 4px;text-align:left;vertical-align:top;");
  ctx.RuleSelector("#" + id + " th", "background-color:#D5E4F8;");
  if (FTimeColumn >= 0) ctx.RuleSelector("#" + id + " .iw-time", "white-space:nowrap;");
}

std::string TIWTableView::ShownText() const {
  if (FRows.empty()) return FEmptyText;
  std::string text;
  for (const std::vector<std::string>& row : FRows) {
    if (!text.empty()) text += '\n';
    for (std::size_t i = 0; i < FColumns.size(); ++i) {
      if (i > 0) text += " | ";
      if (i < row.size()) text += row[i];
    }
  }
  return text;
}

}  // namespace quelm
