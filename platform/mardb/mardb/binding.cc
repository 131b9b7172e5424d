#include "mardb/binding.h"

#include "mardb/sql_text.h"

namespace MARDB {

Expression operator&&(const Expression& a, const Expression& b) {
  Expression out;
  out.valid_ = a.valid_ && b.valid_;
  if (a.sql_.empty() || b.sql_.empty()) {
    out.sql_ = a.sql_.empty() ? b.sql_ : a.sql_;
  } else {
    out.sql_ = "(" + a.sql_ + ") AND (" + b.sql_ + ")";
  }
  out.values_ = a.values_;
  out.values_.insert(out.values_.end(), b.values_.begin(), b.values_.end());
  return out;
}

std::string Field::Quoted() const {
  return QuoteIdentifier(name_);
}

Expression Field::Compare(const char* op, Value value) const {
  Expression e;
  if (!valid()) {
    e.valid_ = false;
    return e;
  }
  e.sql_ = Quoted() + " " + op + " ?";
  e.values_.push_back(std::move(value));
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
  fields_.push_back(std::move(field));
}

}  // namespace MARDB
