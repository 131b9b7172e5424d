// Object-relational bindings of the database library: a record class is tied
// to a table by listing its columns in order, each with the member it maps.
// Column names in statements only ever come from a binding, values only ever
// travel as bound parameters.
//
//   static MARDB::Binding& Binding() {
//     static MARDB::Binding* binding = [] {
//       auto* b = new MARDB::Binding;
//       b->registerField(&Row::id, MARDB::StringView::makeConstant("id"));
//       b->registerField(&Row::size, MARDB::StringView::makeConstant("size"));
//       b->getColumnDef("id").constraint.primaryKey();
//       return b;
//     }();
//     return *binding;
//   }
//
//   db->createTable("Rows", Binding());
//   db->getAllObjects<Row>("Rows", Binding(),
//                          Binding().field("size") < int64_t{10});
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace MARDB {

// A name that lives as long as the program: column names are string
// literals kept by pointer.
class StringView {
 public:
  static StringView makeConstant(const char* text) { return StringView(text); }
  std::string_view view() const { return text_; }

 private:
  explicit StringView(const char* text) : text_(text ? text : "") {}
  std::string_view text_;
};

// A column's value: integers (booleans and unsigned numbers as their 64-bit
// pattern) or text. Null reads back as the member's zero value.
using Value = std::variant<std::monostate, int64_t, std::string>;
// The same without owning its text: a member's text as it is in the record,
// or a column's text as the statement holds it. Valid as long as that is.
using ValueView = std::variant<std::monostate, int64_t, std::string_view>;

inline ValueView ViewOf(const Value& value) {
  if (const auto* i = std::get_if<int64_t>(&value))
    return *i;
  if (const auto* s = std::get_if<std::string>(&value))
    return std::string_view(*s);
  return std::monostate();
}

enum class ColumnType { kInteger, kText };

class ColumnConstraint {
 public:
  ColumnConstraint& primaryKey() {
    primary_key_ = true;
    return *this;
  }
  bool isPrimaryKey() const { return primary_key_; }

 private:
  bool primary_key_ = false;
};

struct ColumnDef {
  std::string name;
  ColumnType type = ColumnType::kInteger;
  ColumnConstraint constraint;
};

// A condition on the columns of one binding; an expression built from a
// field the binding does not have is invalid, and a statement given one
// fails without running.
class Expression {
 public:
  Expression() = default;
  bool empty() const { return sql_.empty() && valid_; }
  bool valid() const { return valid_; }
  const std::string& sql() const { return sql_; }
  const std::vector<Value>& values() const { return values_; }

  // Taken by value, so a chain of conditions moves its text and values
  // along instead of copying them at every step.
  friend Expression operator&&(Expression a, Expression b);

 private:
  friend class Field;
  std::string sql_;
  std::vector<Value> values_;
  bool valid_ = true;
};

struct OrderingTerm {
  std::string column;  // quoted column name
  bool descending = false;
};
using OrderingTerms = std::vector<OrderingTerm>;

// One registered column of a binding. Records are read and written through
// views, so a text travels between a record and a statement without a copy
// of its own.
class Field {
 public:
  using Getter = std::function<ValueView(const void* record)>;
  using Setter = std::function<void(void* record, const ValueView& value)>;

  Field() = default;
  Field(std::string name, ColumnType type, Getter getter, Setter setter);

  bool valid() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  ColumnType type() const { return type_; }
  Value Get(const void* record) const {
    const ValueView view = getter_(record);
    if (const auto* i = std::get_if<int64_t>(&view))
      return *i;
    if (const auto* s = std::get_if<std::string_view>(&view))
      return std::string(*s);
    return std::monostate();
  }
  void Set(void* record, const Value& value) const {
    setter_(record, ViewOf(value));
  }
  // The member's value, viewing the record's own text.
  ValueView View(const void* record) const { return getter_(record); }
  void SetView(void* record, const ValueView& value) const {
    setter_(record, value);
  }

  Expression operator==(Value value) const { return Compare("=", value); }
  Expression operator!=(Value value) const { return Compare("!=", value); }
  Expression operator<(Value value) const { return Compare("<", value); }
  Expression operator<=(Value value) const { return Compare("<=", value); }
  Expression operator>(Value value) const { return Compare(">", value); }
  Expression operator>=(Value value) const { return Compare(">=", value); }
  // Both ends included.
  Expression between(Value low, Value high) const;
  // Every row whose value is none of `values`; an empty list matches every
  // row, as SQL's NOT IN () would.
  Expression notIn(const std::vector<Value>& values) const;
  Expression in(const std::vector<Value>& values) const;
  OrderingTerm asc() const { return {Quoted(), false}; }
  OrderingTerm desc() const { return {Quoted(), true}; }

  // The name as an SQL identifier, made once.
  const std::string& Quoted() const { return quoted_; }

 private:
  Expression Compare(const char* op, Value value) const;
  Expression List(const char* op, const std::vector<Value>& values) const;

  std::string name_;
  std::string quoted_;
  ColumnType type_ = ColumnType::kInteger;
  Getter getter_;
  Setter setter_;
};

// How a member of type M is stored.
template <typename M>
struct FieldTraits;
template <>
struct FieldTraits<std::string> {
  static constexpr ColumnType kType = ColumnType::kText;
  static ValueView Get(const std::string& v) { return std::string_view(v); }
  static void Set(std::string& m, const ValueView& v) {
    const auto* s = std::get_if<std::string_view>(&v);
    if (s)
      m.assign(s->data() ? s->data() : "", s->size());
    else
      m.clear();
  }
};
template <typename M>
requires std::is_integral_v<M>
struct FieldTraits<M> {
  static constexpr ColumnType kType = ColumnType::kInteger;
  static ValueView Get(M v) { return static_cast<int64_t>(v); }
  static void Set(M& m, const ValueView& v) {
    const auto* i = std::get_if<int64_t>(&v);
    if constexpr (std::is_same_v<M, bool>)
      m = i && *i != 0;
    else
      m = i ? static_cast<M>(*i) : M{};
  }
};

class Binding {
 public:
  // Adds the column `name` of type M, mapped to `member`, after the columns
  // registered before. A second column of the same name is ignored.
  template <typename C, typename M>
  void registerField(M C::*member, const StringView& name) {
    AddField(Field(
        std::string(name.view()), FieldTraits<M>::kType,
        [member](const void* record) {
          return FieldTraits<M>::Get(static_cast<const C*>(record)->*member);
        },
        [member](void* record, const ValueView& value) {
          FieldTraits<M>::Set(static_cast<C*>(record)->*member, value);
        }));
  }

  // The definition of a registered column, to set its constraint. An unknown
  // name gives a definition that belongs to no column.
  ColumnDef& getColumnDef(std::string_view name);
  const std::vector<ColumnDef>& columnDefs() const { return defs_; }

  // The registered columns, in column order.
  const std::vector<Field>& allFields() const { return fields_; }
  // Their quoted names, comma-separated, in column order; kept up to date by
  // every registration so statements need not build it.
  const std::string& columnList() const { return column_list_; }
  // One parameter per column ("?, ?, ?"), for the values of a row.
  const std::string& parameterList() const { return parameter_list_; }
  // The field named so; an invalid field when there is none.
  const Field& field(std::string_view name) const;

 private:
  void AddField(Field field);

  std::vector<Field> fields_;
  std::vector<ColumnDef> defs_;
  std::string column_list_;
  std::string parameter_list_;
  ColumnDef unknown_def_;
};

}  // namespace MARDB
