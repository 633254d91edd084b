// The key-value settings in app_settings.
#include "store/internal.hpp"

namespace svt::store {

// A key without a row gives an empty optional, not an error. A stored value of another type than
// text, NULL included, is an error, because text() does not convert.
Result<std::optional<std::string>> get_setting(const std::string& key) {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto st = sql::Stmt::prepare(*conn, "SELECT value FROM app_settings WHERE key = ?1");
  if (!st) return fail(st.error());
  st->bind(1, key);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  auto value = st->text(0);
  if (!value) return fail(value.error());
  return std::optional<std::string>(std::move(*value));
}

// REPLACE deletes an existing row and inserts a new one, so a column not named here would fall
// back to its default.
Result<void> set_setting(const std::string& key, const std::string& value) {
  auto conn = get_conn();
  if (!conn) return fail(conn.error());
  auto st = sql::Stmt::prepare(*conn, "INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES (?1, ?2, ?3)");
  if (!st) return fail(st.error());
  st->bind(1, key).bind(2, value).bind(3, now_seconds());
  return st->run();
}

}  // namespace svt::store
