// The application layer reads message entities made inside kevda through
// their exported views, reached by dynamic_cast across the library boundary.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kevda/services/chat/chat_message_entity.h"
#include "kevda/services/chat/media_message_entities.h"
#include "kevda/services/chat/mutable_message_content.h"
#include "kevda/services/chat/protocols/entity_object.h"
#include "kevda/services/chat/text_message_entities.h"

namespace tv {
namespace {

std::unique_ptr<kevda::ChatMessageEntity> EntityFromJson(
    const std::string& json) {
  std::unique_ptr<kevda::BaseEntityObject> object =
      kevda::BaseEntityObject::CreateFromJson(json);
  return kevda::ChatMessageEntity::From(object.get());
}

TEST(ChatEntityViewsTest, TypedViewsOfKevdaEntitiesAreReachedByDynamicCast) {
  std::unique_ptr<kevda::MutableMessageContent> content =
      kevda::MutableMessageContent::Create("conv");
  content->Append(EntityFromJson(R"({"type":"text","msg":"answer"})"));
  content->Append(EntityFromJson(
      R"({"type":"image","url":"https://img/1","width":640,"height":480})"));
  content->Append(EntityFromJson(R"({"type":"security","msg":"careful"})"));
  ASSERT_EQ(content->EntityCount(), 3u);

  kevda::IChatMessageEntity* text = content->GetEntity(0);
  auto* text_view = dynamic_cast<kevda::IChatTextEntity*>(text);
  ASSERT_NE(text_view, nullptr);
  EXPECT_EQ(text_view->GetText(), "answer");
  EXPECT_EQ(text_view->GetChangeCount(), 0);
  EXPECT_EQ(dynamic_cast<kevda::IChatImageEntity*>(text), nullptr);

  kevda::IChatMessageEntity* image = content->GetEntity(1);
  auto* image_view = dynamic_cast<kevda::IChatImageEntity*>(image);
  ASSERT_NE(image_view, nullptr);
  EXPECT_EQ(image_view->url(), "https://img/1");
  EXPECT_EQ(image_view->width(), 640);
  EXPECT_EQ(image_view->height(), 480);
  EXPECT_EQ(dynamic_cast<kevda::IChatTextEntity*>(image), nullptr);
  // Back from a view to the one IChatMessageEntity the entity holds.
  EXPECT_EQ(dynamic_cast<kevda::IChatMessageEntity*>(image_view), image);

  auto* security_view =
      dynamic_cast<kevda::IChatSecurityEntity*>(content->GetEntity(2));
  ASSERT_NE(security_view, nullptr);
  EXPECT_EQ(security_view->GetText(), "careful");

  // An edit made inside kevda shows through the view.
  content->UpdateMessageEntityText(0, 6, 0, "!");
  EXPECT_EQ(text_view->GetText(), "answer!");
  EXPECT_EQ(text_view->GetChangeCount(), 1);
}

}  // namespace
}  // namespace tv
