/*
 * Gives the conversation option and result records their constructors, assignments and destructors
 * in one place, out of line, so that callers link to them instead of generating their own. Apart
 * from one constructor that takes a code and a message, they are all defaulted and work member by
 * member. A field added to a record in the header is therefore copied, moved and destroyed without
 * a change here, and starting values come from the header's member initializers.
 */
#include "kevda/services/conversation/conversation_options.h"

#include <utility>

namespace kevda {

// In the initializer list the name outside the parentheses is the field and the one inside is the
// parameter. `message` is taken by value and then moved, so a caller passing a temporary string
// pays for no copy.
CommonChatServiceResult::CommonChatServiceResult(int32_t code,
                                                 std::string message)
    : code(code), message(std::move(message)) {}

CommonChatServiceResult::CommonChatServiceResult() = default;
CommonChatServiceResult::CommonChatServiceResult(
    const CommonChatServiceResult&) = default;
CommonChatServiceResult::CommonChatServiceResult(
    CommonChatServiceResult&&) noexcept = default;
CommonChatServiceResult& CommonChatServiceResult::operator=(
    const CommonChatServiceResult&) = default;
CommonChatServiceResult& CommonChatServiceResult::operator=(
    CommonChatServiceResult&&) noexcept = default;
CommonChatServiceResult::~CommonChatServiceResult() = default;

// The declared constructors keep this from being an aggregate: `Media{640, 480}` does not compile,
// so fields are set by name after default construction.
Media::Media() = default;
Media::Media(const Media&) = default;
// `noexcept` lets a growing `std::vector<Media>` move its elements; without it the vector would
// copy them, strings included.
Media::Media(Media&&) noexcept = default;
Media& Media::operator=(const Media&) = default;
Media& Media::operator=(Media&&) noexcept = default;
Media::~Media() = default;

ConversationChatOptions::ConversationChatOptions() = default;
ConversationChatOptions::ConversationChatOptions(
    const ConversationChatOptions&) = default;
// The declared destructor suppresses an implicit move, so without this definition and its
// declaration `std::move` on the options would quietly copy the prompt, lists and maps.
ConversationChatOptions::ConversationChatOptions(
    ConversationChatOptions&&) noexcept = default;
// Fields are assigned in declaration order. If an allocation throws midway, the earlier fields
// already hold the new values and the later ones the old.
ConversationChatOptions& ConversationChatOptions::operator=(
    const ConversationChatOptions&) = default;
ConversationChatOptions& ConversationChatOptions::operator=(
    ConversationChatOptions&&) noexcept = default;
ConversationChatOptions::~ConversationChatOptions() = default;

ConversationStreamOptions::ConversationStreamOptions() = default;
ConversationStreamOptions::ConversationStreamOptions(
    const ConversationStreamOptions&) = default;
// `noexcept` is a promise here: should moving one of the maps throw, the program terminates.
ConversationStreamOptions::ConversationStreamOptions(
    ConversationStreamOptions&&) noexcept = default;
ConversationStreamOptions& ConversationStreamOptions::operator=(
    const ConversationStreamOptions&) = default;
ConversationStreamOptions& ConversationStreamOptions::operator=(
    ConversationStreamOptions&&) noexcept = default;
ConversationStreamOptions::~ConversationStreamOptions() = default;

ConversationContinueOptions::ConversationContinueOptions() = default;
ConversationContinueOptions::ConversationContinueOptions(
    const ConversationContinueOptions&) = default;
ConversationContinueOptions::ConversationContinueOptions(
    ConversationContinueOptions&&) noexcept = default;
ConversationContinueOptions& ConversationContinueOptions::operator=(
    const ConversationContinueOptions&) = default;
ConversationContinueOptions& ConversationContinueOptions::operator=(
    ConversationContinueOptions&&) noexcept = default;
ConversationContinueOptions::~ConversationContinueOptions() = default;

// An untouched record asks for the newest page: limit 20, offset 0, order "desc", load type 1,
// local cache allowed.
LoadOptions::LoadOptions() = default;
LoadOptions::LoadOptions(const LoadOptions&) = default;
LoadOptions::LoadOptions(LoadOptions&&) noexcept = default;
LoadOptions& LoadOptions::operator=(const LoadOptions&) = default;
LoadOptions& LoadOptions::operator=(LoadOptions&&) noexcept = default;
LoadOptions::~LoadOptions() = default;

// `suitable` starts at 0, which is neither liked nor disliked.
MessageSuitableOptions::MessageSuitableOptions() = default;
MessageSuitableOptions::MessageSuitableOptions(const MessageSuitableOptions&) =
    default;
MessageSuitableOptions::MessageSuitableOptions(
    MessageSuitableOptions&&) noexcept = default;
MessageSuitableOptions& MessageSuitableOptions::operator=(
    const MessageSuitableOptions&) = default;
MessageSuitableOptions& MessageSuitableOptions::operator=(
    MessageSuitableOptions&&) noexcept = default;
MessageSuitableOptions::~MessageSuitableOptions() = default;

BaseConversationQuestionOptions::BaseConversationQuestionOptions() = default;
BaseConversationQuestionOptions::BaseConversationQuestionOptions(
    const BaseConversationQuestionOptions&) = default;
BaseConversationQuestionOptions::BaseConversationQuestionOptions(
    BaseConversationQuestionOptions&&) noexcept = default;
BaseConversationQuestionOptions& BaseConversationQuestionOptions::operator=(
    const BaseConversationQuestionOptions&) = default;
BaseConversationQuestionOptions& BaseConversationQuestionOptions::operator=(
    BaseConversationQuestionOptions&&) noexcept = default;
BaseConversationQuestionOptions::~BaseConversationQuestionOptions() = default;

PhotoAnswerImage::PhotoAnswerImage() = default;
PhotoAnswerImage::PhotoAnswerImage(const PhotoAnswerImage&) = default;
PhotoAnswerImage::PhotoAnswerImage(PhotoAnswerImage&&) noexcept = default;
PhotoAnswerImage& PhotoAnswerImage::operator=(const PhotoAnswerImage&) =
    default;
PhotoAnswerImage& PhotoAnswerImage::operator=(PhotoAnswerImage&&) noexcept =
    default;
PhotoAnswerImage::~PhotoAnswerImage() = default;

PhotoAnswerChatOptions::PhotoAnswerChatOptions() = default;
// The copy is deep: its images, headers and report parameters can change without affecting the
// source.
PhotoAnswerChatOptions::PhotoAnswerChatOptions(const PhotoAnswerChatOptions&) =
    default;
PhotoAnswerChatOptions::PhotoAnswerChatOptions(
    PhotoAnswerChatOptions&&) noexcept = default;
PhotoAnswerChatOptions& PhotoAnswerChatOptions::operator=(
    const PhotoAnswerChatOptions&) = default;
PhotoAnswerChatOptions& PhotoAnswerChatOptions::operator=(
    PhotoAnswerChatOptions&&) noexcept = default;
PhotoAnswerChatOptions::~PhotoAnswerChatOptions() = default;

}  // namespace kevda
