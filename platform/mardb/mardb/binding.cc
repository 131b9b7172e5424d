#include "mardb/binding.h"

#include <iterator>

#include "mardb/sql_text.h"

namespace MARDB {

Expression operator&&(Expression a, Expression b) {
  a.valid_ = a.valid_ && b.valid_;
  if (a.sql_.empty()) {
    a.sql_ = std::move(b.sql_);
  } else if (!b.sql_.empty()) {
    std::string sql;
    sql.reserve(a.sql_.size() + b.sql_.size() + 11);
    sql.append("(").append(a.sql_).append(") AND (").append(b.sql_).append(")");
    a.sql_ = std::move(sql);
  }
  a.values_.insert(a.values_.end(), std::make_move_iterator(b.values_.begin()),
                   std::make_move_iterator(b.values_.end()));
  return a;
}

Field::Field(std::string name, ColumnType type, Getter getter, Setter setter)
    : name_(std::move(name)),
      quoted_(QuoteIdentifier(name_)),
      type_(type),
      getter_(std::move(getter)),
      setter_(std::move(setter)) {}

Expression Field::Compare(const char* op, Value value) const {
  Expression e;
  if (!valid()) {
    e.valid_ = false;
    return e;
  }
  e.sql_.reserve(quoted_.size() + 6);
  e.sql_.append(quoted_).append(" ").append(op).append(" ?");
  e.values_.push_back(std::move(value));
  return e;
}

Expression Field::between(Value low, Value high) const {
  Expression e;
  if (!valid()) {
    e.valid_ = false;
    return e;
  }
  e.sql_.append(quoted_).append(" BETWEEN ? AND ?");
  e.values_.push_back(std::move(low));
  e.values_.push_back(std::move(high));
  return e;
}

Expression Field::notIn(const std::vector<Value>& values) const {
  return List("NOT IN", values);
}

Expression Field::in(const std::vector<Value>& values) const {
  return List("IN", values);
}

Expression Field::List(const char* op, const std::vector<Value>& values) const {
  Expression e;
  if (!valid()) {
    e.valid_ = false;
    return e;
  }
  e.sql_.append(quoted_).append(" ").append(op).append(" (");
  for (size_t i = 0; i < values.size(); ++i)
    e.sql_.append(i == 0 ? "?" : ", ?");
  e.sql_.append(")");
  e.values_ = values;
  return e;
}

ColumnDef& Binding::getColumnDef(std::string_view name) {
  for (ColumnDef& def : defs_) {
    if (def.name == name)
      return def;
  }
  unknown_def_ = ColumnDef();
  return unknown_def_;
}

const Field& Binding::field(std::string_view name) const {
  static const Field* const kInvalid = new Field();
  for (const Field& f : fields_) {
    if (f.name() == name)
      return f;
  }
  return *kInvalid;
}

void Binding::AddField(Field field) {
  if (field.name().empty() || this->field(field.name()).valid())
    return;
  defs_.push_back(ColumnDef{field.name(), field.type(), {}});
  if (!column_list_.empty()) {
    column_list_ += ", ";
    parameter_list_ += ", ";
  }
  column_list_ += field.Quoted();
  parameter_list_ += "?";
  fields_.push_back(std::move(field));
}

}  // namespace MARDB
