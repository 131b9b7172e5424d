// A database handle's table operations: creating tables and indexes, and
// inserting, selecting, updating, counting and deleting rows through the
// connection's kept statements.

#include "mardb/database.h"

#include <sqlite3.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mardb/database_core.h"
#include "mardb/sql_text.h"

namespace MARDB {

namespace {

// Adds the clauses in the order SQLite's grammar demands, with `?` for each limit and offset.
// Pages that differ only in those numbers thus share one text and one kept statement. BindClauses
// has to bind in this same order.
void AppendClauses(std::string& sql,
                   const Expression& where,
                   const OrderingTerms& orders,
                   std::optional<int64_t> limit,
                   std::optional<int64_t> offset) {
  if (!where.sql().empty())
    sql.append(" WHERE ").append(where.sql());
  for (size_t i = 0; i < orders.size(); ++i) {
    sql.append(i == 0 ? " ORDER BY " : ", ")
        .append(orders[i].column)
        .append(orders[i].descending ? " DESC" : " ASC");
  }
  // SQLite has no OFFSET without a LIMIT, so an offset alone also writes `LIMIT ?`, which
  // BindClauses fills with -1.
  if (limit || offset)
    sql.append(" LIMIT ?");
  if (offset)
    sql.append(" OFFSET ?");
}

// Binds the clauses' parameters in statement order; the condition's texts
// stay in `where` until the statement is done.
bool BindClauses(Core* core,
                 sqlite3_stmt* stmt,
                 const Expression& where,
                 std::optional<int64_t> limit,
                 std::optional<int64_t> offset) {
  // SQLite numbers parameters from 1, hence the increment before each use. With two condition
  // values, no limit and an offset of 20, parameters 1 and 2 are the condition's, 3 is -1 and 4 is
  // 20.
  int index = 0;
  for (const Value& value : where.values()) {
    if (!core->Bind(stmt, ++index, ViewOf(value)))
      return false;
  }
  // A negative limit means no limit to SQLite. The test has to match the one in AppendClauses, or
  // every later parameter shifts by one.
  if ((limit || offset) &&
      !core->Bind(stmt, ++index, ValueView(limit.value_or(-1))))
    return false;
  if (offset && !core->Bind(stmt, ++index, ValueView(*offset)))
    return false;
  return true;
}

// Quoting cannot help with a NUL: SQLite stops reading a statement at the first one, which would
// cut the text short.
bool ValidTable(const std::string& table) {
  return !table.empty() && table.find('\0') == std::string::npos;
}

}  // namespace

bool Handle::createTable(const std::string& table, const Binding& binding) {
  return core_->Run([&] {
    const std::string quoted = QuoteIdentifier(table);
    if (!ValidTable(table) || binding.allFields().empty()) {
      core_->FailMisuse("invalid table or empty binding", "CREATE TABLE");
      return false;
    }
    if (!core_->EnsureOpen())
      return false;
    std::string sql = "CREATE TABLE IF NOT EXISTS " + quoted + "(";
    bool first = true;
    // Whatever is not text becomes INTEGER. An INTEGER PRIMARY KEY column is SQLite's own name for
    // the rowid, while a TEXT key gets a separate index.
    for (const ColumnDef& def : binding.columnDefs()) {
      if (!first)
        sql += ", ";
      first = false;
      sql += QuoteIdentifier(def.name);
      sql += def.type == ColumnType::kText ? " TEXT" : " INTEGER";
      if (def.constraint.isPrimaryKey())
        sql += " PRIMARY KEY";
    }
    sql += ")";
    // Kept statements were compiled against the schema before this.
    core_->ForgetStatements();
    if (!core_->Exec(sql))
      return false;
    // A table of an older definition gains the columns it lacks; rows stay.
    const std::string info = "SELECT name FROM pragma_table_info(?)";
    KeptStatement stmt(core_, info);
    if (!stmt.stmt || !core_->Bind(stmt.stmt, 1, std::string_view(table)))
      return false;
    std::set<std::string> present;
    if (!core_->StepAll(stmt.stmt, info, [&](sqlite3_stmt* s) {
          const auto* text = sqlite3_column_text(s, 0);
          if (text)
            present.insert(reinterpret_cast<const char*>(text));
        }))
      return false;
    // IF NOT EXISTS leaves an existing table as it was, so the difference is made up here. A table
    // with a and b under a binding of a, b and c gets one ALTER for c, and its old rows read NULL
    // there. Columns the binding lacks stay. After a failure halfway, another call skips the
    // columns already present.
    for (const ColumnDef& def : binding.columnDefs()) {
      if (present.count(def.name))
        continue;
      // A key cannot be added to a table that exists: the column comes
      // without it.
      const std::string alter =
          "ALTER TABLE " + quoted + " ADD COLUMN " + QuoteIdentifier(def.name) +
          (def.type == ColumnType::kText ? " TEXT" : " INTEGER");
      if (!core_->Exec(alter))
        return false;
    }
    return true;
  });
}

bool Handle::createIndex(const std::string& name,
                         const std::string& table,
                         const Binding& binding,
                         const std::vector<std::string>& columns) {
  return core_->Run([&] {
    std::string list;
    for (const std::string& c : columns) {
      // Names are resolved through the binding before any SQL runs, so one unknown column refuses
      // the whole index.
      const Field& f = binding.field(c);
      if (!f.valid()) {
        core_->FailMisuse("index on a column outside the binding",
                          "CREATE INDEX");
        return false;
      }
      list += (list.empty() ? "" : ", ") + f.Quoted();
    }
    // An empty column list passes the loop above untouched and is caught here. The index name
    // follows the same rule as a table name.
    if (list.empty() || !ValidTable(table) || !ValidTable(name)) {
      core_->FailMisuse("invalid index", "CREATE INDEX");
      return false;
    }
    if (!core_->EnsureOpen())
      return false;
    // As in createTable, statements compiled before the schema change are dropped.
    core_->ForgetStatements();
    return core_->Exec("CREATE INDEX IF NOT EXISTS " + QuoteIdentifier(name) +
                       " ON " + QuoteIdentifier(table) + "(" + list + ")");
  });
}

// One statement text serves all rows. Several rows run in a transaction, so a failure at any row
// undoes the earlier ones; within a caller's transaction that is a savepoint, and only this batch
// is undone.
bool Handle::InsertRows(const std::vector<const void*>& rows,
                        const std::string& table,
                        const Binding& binding) {
  // Returns ahead of the lock and the checks, so an empty list succeeds even with an invalid table
  // name.
  if (rows.empty())
    return true;
  return core_->Run([&] {
    const auto& fields = binding.allFields();
    if (!ValidTable(table) || fields.empty()) {
      core_->FailMisuse("invalid table or empty binding", "INSERT");
      return false;
    }
    const std::string quoted = QuoteIdentifier(table);
    std::string sql;
    // The fixed parts of the text come to 34 characters, so 40 leaves room and the string is
    // allocated once.
    sql.reserve(40 + quoted.size() + binding.columnList().size() +
                binding.parameterList().size());
    sql.append("INSERT OR REPLACE INTO ")
        .append(quoted)
        .append("(")
        .append(binding.columnList())
        .append(") VALUES(")
        .append(binding.parameterList())
        .append(")");
    auto write = [&](Handle&) {
      // The statement lives inside the body, so it is reset and handed back before runTransaction
      // commits or rolls back.
      KeptStatement stmt(core_, sql);
      if (!stmt.stmt)
        return false;
      for (const void* row : rows) {
        // SQLite refuses to bind to a statement that has been stepped and not reset. A reset keeps
        // the old bindings, but the loop below binds every parameter anew.
        sqlite3_reset(stmt.stmt);
        // The record stays put until the row is stepped.
        for (size_t i = 0; i < fields.size(); ++i) {
          if (!core_->Bind(stmt.stmt, static_cast<int>(i + 1),
                           fields[i].View(row)))
            return false;
        }
        if (!core_->StepAll(stmt.stmt, sql))
          return false;
      }
      return true;
    };
    // A single INSERT is atomic by itself: SQLite commits it alone, or it joins the transaction
    // already open. The handle is made only to fit the signature of the body.
    if (rows.size() == 1) {
      Handle self(core_);
      return write(self);
    }
    return core_->owner_->runTransaction(write);
  });
}

// `add_row` supplies the record to fill, once per row. When a later step fails, the records
// already added stay with the caller, who has to discard them as getAllObjects does.
bool Handle::SelectRows(const std::string& table,
                        const Binding& binding,
                        const Expression& where,
                        const OrderingTerms& orders,
                        std::optional<int64_t> limit,
                        std::optional<int64_t> offset,
                        const std::function<void*()>& add_row) {
  return core_->Run([&] {
    const auto& fields = binding.allFields();
    if (!ValidTable(table) || fields.empty() || !where.valid()) {
      core_->FailMisuse("invalid table, binding or condition", "SELECT");
      return false;
    }
    const std::string quoted = QuoteIdentifier(table);
    std::string sql;
    sql.reserve(64 + binding.columnList().size() + quoted.size() +
                where.sql().size() + 24 * orders.size());
    sql.append("SELECT ")
        .append(binding.columnList())
        .append(" FROM ")
        .append(quoted);
    AppendClauses(sql, where, orders, limit, offset);
    KeptStatement stmt(core_, sql);
    if (!stmt.stmt || !BindClauses(core_, stmt.stmt, where, limit, offset))
      return false;
    return core_->StepAll(stmt.stmt, sql, [&](sqlite3_stmt* s) {
      void* record = add_row();
      // Result column i belongs to field i, which relies on the binding's column list following
      // the order of allFields.
      for (size_t i = 0; i < fields.size(); ++i) {
        const int col = static_cast<int>(i);
        // The column's text goes straight from the statement into the
        // member.
        ValueView value;
        // SQLite stores a type per value, not per column, so the stored type decides. NULL leaves
        // `value` as constructed.
        switch (sqlite3_column_type(s, col)) {
          case SQLITE_INTEGER:
            value = static_cast<int64_t>(sqlite3_column_int64(s, col));
            break;
          case SQLITE_NULL:
            break;
          default: {
            if (fields[i].type() == ColumnType::kText) {
              const auto* text = sqlite3_column_text(s, col);
              // The size is asked for after the text, since fetching the text may convert the
              // value and change its length. The view holds only until the next step, so it is
              // used at once.
              const int size = sqlite3_column_bytes(s, col);
              value =
                  text ? std::string_view(reinterpret_cast<const char*>(text),
                                          static_cast<size_t>(size))
                       : std::string_view();
            } else {
              // SQLite converts here: a stored text of '42' reads as 42, and one without leading
              // digits as 0.
              value = static_cast<int64_t>(sqlite3_column_int64(s, col));
            }
          }
        }
        fields[i].SetView(record, value);
      }
    });
  });
}

bool Handle::UpdateRows(const void* record,
                        const std::vector<std::string>& names,
                        const std::string& table,
                        const Binding& binding,
                        const Expression& where) {
  return core_->Run([&] {
    std::vector<const Field*> fields;
    for (const std::string& name : names) {
      const Field& f = binding.field(name);
      if (!f.valid()) {
        // Emptying the list sends an unknown name to the check below, so the names before it are
        // not written alone.
        fields.clear();
        break;
      }
      fields.push_back(&f);
    }
    if (!ValidTable(table) || fields.empty() || !where.valid()) {
      core_->FailMisuse("invalid table, fields or condition", "UPDATE");
      return false;
    }
    std::string sql = "UPDATE " + QuoteIdentifier(table) + " SET ";
    for (size_t i = 0; i < fields.size(); ++i)
      sql.append(i == 0 ? "" : ", ").append(fields[i]->Quoted()).append(" = ?");
    // With an empty condition no WHERE is added and every row is updated.
    AppendClauses(sql, where, {}, {}, {});
    KeptStatement stmt(core_, sql);
    if (!stmt.stmt)
      return false;
    // The SET parameters precede the condition's, so BindClauses, which starts at 1, does not fit.
    // Two fields and one condition value take 1, 2 and 3.
    int index = 0;
    for (const Field* f : fields) {
      if (!core_->Bind(stmt.stmt, ++index, f->View(record)))
        return false;
    }
    for (const Value& value : where.values()) {
      if (!core_->Bind(stmt.stmt, ++index, ViewOf(value)))
        return false;
    }
    return core_->StepAll(stmt.stmt, sql);
  });
}

std::optional<std::vector<Value>> Handle::getOneColumn(
    const std::string& table,
    const Binding& binding,
    const std::string& column,
    const Expression& where,
    const OrderingTerms& orders,
    std::optional<int64_t> limit,
    std::optional<int64_t> offset,
    bool distinct) {
  return core_->Run([&]() -> std::optional<std::vector<Value>> {
    const Field& field = binding.field(column);
    if (!ValidTable(table) || !field.valid() || !where.valid()) {
      core_->FailMisuse("invalid table, column or condition", "SELECT");
      return std::nullopt;
    }
    // DISTINCT applies before the limit: over 5, 5 and 7, a limit of 2 gives 5 and 7.
    std::string sql = distinct ? "SELECT DISTINCT " : "SELECT ";
    sql.append(field.Quoted()).append(" FROM ").append(QuoteIdentifier(table));
    AppendClauses(sql, where, orders, limit, offset);
    KeptStatement stmt(core_, sql);
    if (!stmt.stmt || !BindClauses(core_, stmt.stmt, where, limit, offset))
      return std::nullopt;
    std::vector<Value> out;
    const bool ok = core_->StepAll(stmt.stmt, sql, [&](sqlite3_stmt* s) {
      switch (sqlite3_column_type(s, 0)) {
        case SQLITE_INTEGER:
          out.emplace_back(static_cast<int64_t>(sqlite3_column_int64(s, 0)));
          break;
        case SQLITE_NULL:
          // A NULL keeps its place in the result as an empty value.
          out.emplace_back(std::monostate());
          break;
        // Reals and blobs also arrive here and come back as text. The bytes are copied because
        // `out` outlives the row.
        default: {
          const auto* text = sqlite3_column_text(s, 0);
          const int size = sqlite3_column_bytes(s, 0);
          out.emplace_back(
              text ? std::string(reinterpret_cast<const char*>(text),
                                 static_cast<size_t>(size))
                   : std::string());
        }
      }
    });
    if (!ok)
      return std::nullopt;
    return out;
  });
}

std::optional<int64_t> Handle::count(const std::string& table,
                                     const Expression& where) {
  return core_->Run([&]() -> std::optional<int64_t> {
    if (!ValidTable(table) || !where.valid()) {
      core_->FailMisuse("invalid table or condition", "SELECT");
      return std::nullopt;
    }
    std::string sql = "SELECT count(*) FROM " + QuoteIdentifier(table);
    AppendClauses(sql, where, {}, {}, {});
    KeptStatement stmt(core_, sql);
    if (!stmt.stmt || !BindClauses(core_, stmt.stmt, where, {}, {}))
      return std::nullopt;
    // count(*) gives one row even when nothing matches, so an empty table yields 0 and not
    // nullopt.
    int64_t n = 0;
    if (!core_->StepAll(stmt.stmt, sql, [&](sqlite3_stmt* s) {
          n = sqlite3_column_int64(s, 0);
        }))
      return std::nullopt;
    return n;
  });
}

bool Handle::deleteObjects(const std::string& table,
                           const Expression& where,
                           const OrderingTerms& orders,
                           std::optional<int64_t> limit,
                           std::optional<int64_t> offset) {
  return core_->Run([&] {
    if (!ValidTable(table) || !where.valid()) {
      core_->FailMisuse("invalid table or condition", "DELETE");
      return false;
    }
    const std::string quoted = QuoteIdentifier(table);
    std::string sql;
    // SQLite accepts ORDER BY and LIMIT on a DELETE only when built with that option, so such a
    // delete picks its rowids in a subquery. The parameters keep their order in both forms, and
    // one BindClauses call serves either. A limit of 0 selects no rowid and deletes nothing; no
    // clauses at all empties the table.
    if (orders.empty() && !limit && !offset) {
      sql = "DELETE FROM " + quoted;
      AppendClauses(sql, where, orders, limit, offset);
    } else {
      sql = "DELETE FROM " + quoted + " WHERE rowid IN (SELECT rowid FROM " +
            quoted;
      AppendClauses(sql, where, orders, limit, offset);
      sql += ")";
    }
    KeptStatement stmt(core_, sql);
    if (!stmt.stmt || !BindClauses(core_, stmt.stmt, where, limit, offset))
      return false;
    return core_->StepAll(stmt.stmt, sql);
  });
}

}  // namespace MARDB
