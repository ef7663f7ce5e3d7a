// The PostgreSQL store's values as the text the server sends and takes: a
// row as the server sent it turned into a dataset's typed fields, and a field
// value turned into the text of a statement parameter. Apart from the
// connection, so that it needs no server.
//
// Thread safety: pure functions. Lifetime: a cell's view must outlive only
// the call it is passed to.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quelm/platform/rtl/DB.h>

namespace quelm::pg {

// One value of a row as the server sent it in text form: its bytes, all of
// them (a value's length, not up to a NUL), or nullopt for NULL.
using TCell = std::optional<std::string_view>;

// `text` in the natural form of a field of `type`. Text the type cannot hold
// exactly, so that writing the value back would change what is stored, is
// kept as the text: a number finer than a double, a time finer than a
// millisecond, infinity, a BC date, a time zone, a year past 9999.
TVariant ReadValue(std::string_view text, TFieldType type);

// The parameter text for `v` in a column of `type`, which the server reads as
// the same value ReadValue gave; nullopt sends NULL. Raises EDatabaseError
// for an array.
std::optional<std::string> ParamText(const TVariant& v, TFieldType type);

// A row as the dataset selects it: the row version (ctid), then the rowid
// when the table has one, then one cell per field of `defs`.
struct TRowHead {
  std::string_view Ctid;
  std::int64_t Key = 0;  // the rowid; `keyWithoutRowid` when there is none
};
// Appends the row to `rows` and returns its version and key. Raises
// EDatabaseError, adding nothing, when the row has not one cell for each of
// those, or its version or rowid is NULL, or its rowid is no whole number.
TRowHead DecodeRow(std::span<const TCell> cells, bool hasRowid, const std::vector<TFieldDef>& defs,
                   std::int64_t keyWithoutRowid, TRowBuffer& rows);

}  // namespace quelm::pg
