// Field-by-field comparison of two entity records, for the tests and the
// fuzz target that hold the On-Demand reading to the JsonValue one.
#pragma once

#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "kevda/services/chat/protocols/entity_object.h"

namespace kevda::test {

namespace internal {

// Gathers the names of unequal fields into one string, so a single run reports them all instead of
// stopping at the first. Text() stays empty as long as no Field() call has found a difference.
class Differences {
 public:
  // Both values must deduce to the same T, so a call with two different types does not compile.
  template <typename T>
  void Field(const char* name, const T& a, const T& b) {
    // Written with == alone, so a field's type needs no operator!= of its own.
    if (!(a == b))
      out_ << name << " differs; ";
  }
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// Order counts: the same components in another order are unequal.
inline bool SameComponents(const std::vector<SearchComponent>& a,
                           const std::vector<SearchComponent>& b) {
  // Must come before the loop, which indexes `b` by the size of `a`.
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].component_id != b[i].component_id || a[i].msg != b[i].msg ||
        a[i].tool_call_name != b[i].tool_call_name ||
        a[i].state != b[i].state) {
      return false;
    }
  }
  return true;
}

}  // namespace internal

// Empty when `a` and `b` are of the same class with equal fields; otherwise
// names what differs.
inline std::string RecordDifference(const BaseEntityObject& a,
                                    const BaseEntityObject& b) {
  // typeid sees the dynamic class, so a class derived from a record class differs from it even
  // with equal fields. Returning here also keeps the reference casts below from throwing
  // std::bad_cast.
  if (typeid(a) != typeid(b))
    return std::string("class ") + typeid(a).name() + " vs " + typeid(b).name();
  internal::Differences d;
  d.Field("type", a.type, b.type);
  d.Field("displayable", a.IsDisplayable(), b.IsDisplayable());
// Expects `d`, `x` and `y` in scope. #field puts the member's C++ name in the result, so unequal
// icon_type values add "icon_type differs; ".
#define KEVDA_COMPARE(field) d.Field(#field, x.field, y.field)
  // The class of `a` picks the branch. A plain BaseEntityObject matches none and is compared by
  // type and displayability alone. A member added to a record class needs a line in its branch, or
  // a difference in it goes unreported.
  if (auto* p = dynamic_cast<const TextEntityObject*>(&a)) {
    auto& x = *p;
    auto& y = dynamic_cast<const TextEntityObject&>(b);
    KEVDA_COMPARE(msg);
  } else if (auto* p = dynamic_cast<const ThinkEntityObject*>(&a)) {
    auto& x = *p;
    auto& y = dynamic_cast<const ThinkEntityObject&>(b);
    KEVDA_COMPARE(content);
    KEVDA_COMPARE(status);
  } else if (auto* p = dynamic_cast<const StepEntityObject*>(&a)) {
    auto& x = *p;
    auto& y = dynamic_cast<const StepEntityObject&>(b);
    KEVDA_COMPARE(msg);
  } else if (auto* p = dynamic_cast<const SecurityEntityObject*>(&a)) {
    auto& x = *p;
    auto& y = dynamic_cast<const SecurityEntityObject&>(b);
    KEVDA_COMPARE(msg);
  } else if (auto* p = dynamic_cast<const ContinueStepEntityObject*>(&a)) {
    auto& x = *p;
    auto& y = dynamic_cast<const ContinueStepEntityObject&>(b);
    KEVDA_COMPARE(msg);
    KEVDA_COMPARE(icon_type);
  } else if (auto* p = dynamic_cast<const DeleteMsgEntityObject*>(&a)) {
    auto& x = *p;
    auto& y = dynamic_cast<const DeleteMsgEntityObject&>(b);
    KEVDA_COMPARE(msg);
    KEVDA_COMPARE(delete_index_list);
  } else if (auto* p = dynamic_cast<const DeepSearchEntityObject*>(&a)) {
    auto& x = *p;
    auto& y = dynamic_cast<const DeepSearchEntityObject&>(b);
    // The helper's bool is held against true, so the vectors are never compared with ==. The
    // result says "contents differs; " without telling which component.
    d.Field("contents", internal::SameComponents(x.contents, y.contents), true);
  } else if (auto* p = dynamic_cast<const SearchGuidEntityObject*>(&a)) {
    auto& x = *p;
    auto& y = dynamic_cast<const SearchGuidEntityObject&>(b);
    KEVDA_COMPARE(docs);
  } else if (auto* p = dynamic_cast<const ImageEntityObject*>(&a)) {
    auto& x = *p;
    auto& y = dynamic_cast<const ImageEntityObject&>(b);
    KEVDA_COMPARE(url);
    KEVDA_COMPARE(file_name);
    KEVDA_COMPARE(size);
    KEVDA_COMPARE(width);
    KEVDA_COMPARE(height);
    KEVDA_COMPARE(media_id);
    KEVDA_COMPARE(chat_record_id);
    KEVDA_COMPARE(doc_type);
    KEVDA_COMPARE(extra);
  } else if (auto* p = dynamic_cast<const ReplaceEntityObject*>(&a)) {
    auto& x = *p;
    auto& y = dynamic_cast<const ReplaceEntityObject&>(b);
    KEVDA_COMPARE(replace);
    KEVDA_COMPARE(id);
    KEVDA_COMPARE(display);
    KEVDA_COMPARE(status);
  } else if (auto* p = dynamic_cast<const MetaEntityObject*>(&a)) {
    auto& x = *p;
    auto& y = dynamic_cast<const MetaEntityObject&>(b);
    KEVDA_COMPARE(message_id);
    KEVDA_COMPARE(index);
    KEVDA_COMPARE(reply_id);
    KEVDA_COMPARE(reply_index);
    KEVDA_COMPARE(trace_id);
    KEVDA_COMPARE(guide_id);
    KEVDA_COMPARE(ic);
    KEVDA_COMPARE(unsupport_repeat);
    KEVDA_COMPARE(plugin_id);
    KEVDA_COMPARE(stop_reason);
    KEVDA_COMPARE(moderation_level);
    KEVDA_COMPARE(require_login);
    KEVDA_COMPARE(login_tips);
    KEVDA_COMPARE(end_conv);
    KEVDA_COMPARE(button_attr);
    KEVDA_COMPARE(human_button_attr);
    KEVDA_COMPARE(revoke_qa_pair);
    KEVDA_COMPARE(tips_type);
    KEVDA_COMPARE(security_tips);
    KEVDA_COMPARE(model_error_code);
    KEVDA_COMPARE(model_error_msg);
  }
#undef KEVDA_COMPARE
  // For two think records that differ in both members this is "content differs; status differs; ".
  return d.Text();
}

}  // namespace kevda::test
