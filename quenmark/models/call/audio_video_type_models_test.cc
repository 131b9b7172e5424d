// kAudio and kVideo answer every query with false, whatever they are asked,
// and take nothing else; but kVideo's front camera is the media service's
// remembered choice.
#include "quenmark/models/call/audio_video_type_models.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "kevda/services/media/media_service.h"
#include "kevda/services/media/media_service_fixture_for_test.h"
#include "kevda/services/media/video_controller.h"

namespace tv::Call {
// Named: the unity build puts several test files into one unit.
namespace audio_video_type_models_test {
namespace {

struct Case {
  const char* what;
  std::function<bool(kevda::TypeModel&)> answer;  // the result's one flag
};

template <typename Result, typename Args>
bool Flag(kevda::TypeModel& model, int method, Args args, bool Result::*field) {
  std::unique_ptr<kevda::TypedActionResult> result =
      model.Call(method, std::move(args));
  auto* typed = dynamic_cast<Result*>(result.get());
  EXPECT_NE(typed, nullptr);
  // A missing answer must not pass for false.
  return typed ? typed->*field : true;
}

template <typename Args>
Args Mute(bool mute) {
  Args args;
  args.mute = mute;
  return args;
}

TEST(AudioVideoTypeModelsTest, EveryQueryAnswersFalse) {
  using A = AudioBizModelStub;
  using V = VideoBizModelStub;
  auto audio = std::make_shared<AudioBizModelImpl>();
  auto video = std::make_shared<VideoBizModelImpl>();
  const Case cases[] = {
      {"GetAudioOnStatus",
       [](kevda::TypeModel& m) {
         return Flag(m, A::kMethodGetAudioOnStatus, A::GetAudioOnStatusArgs(),
                     &A::GetAudioOnStatusResult::audio_on);
       }},
      {"MuteAudioStream true",
       [](kevda::TypeModel& m) {
         return Flag(m, A::kMethodMuteAudioStream,
                     Mute<A::MuteAudioStreamArgs>(true),
                     &A::MuteAudioStreamResult::success);
       }},
      {"MuteAudioStream false",
       [](kevda::TypeModel& m) {
         return Flag(m, A::kMethodMuteAudioStream,
                     Mute<A::MuteAudioStreamArgs>(false),
                     &A::MuteAudioStreamResult::success);
       }},
      {"MuteAudioInStream true",
       [](kevda::TypeModel& m) {
         return Flag(m, A::kMethodMuteAudioInStream,
                     Mute<A::MuteAudioInStreamArgs>(true),
                     &A::MuteAudioInStreamResult::success);
       }},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(c.answer(*audio)) << c.what;
  EXPECT_FALSE(Flag(*video, V::kMethodGetCameraIsFront,
                    V::GetCameraIsFrontArgs(),
                    &V::GetCameraIsFrontResult::is_front));
  EXPECT_FALSE(Flag(*video, V::kMethodSupportOpenCemeraWhenVoiceInput,
                    V::SupportOpenCemeraWhenVoiceInputArgs(),
                    &V::SupportOpenCemeraWhenVoiceInputResult::supported));

  // Numbers past the tables answer nothing; neither takes an asynchronous
  // call.
  EXPECT_EQ(audio->Call(3, kevda::TypedActionArgs()), nullptr);
  EXPECT_EQ(video->Call(2, kevda::TypedActionArgs()), nullptr);
  int completions = 0;
  for (kevda::TypeModel* model :
       {static_cast<kevda::TypeModel*>(audio.get()),
        static_cast<kevda::TypeModel*>(video.get())}) {
    for (int method = 0; method < 3; ++method) {
      model->AsyncCall(
          method, kevda::TypedActionArgs(),
          [&](std::unique_ptr<kevda::TypedActionResult>) { ++completions; },
          nullptr);
    }
  }
  EXPECT_EQ(completions, 0);
}

using VideoTypeModelChoiceTest = kevda::test::MediaServiceTest;

// The camera preview selects, at its start, the camera kVideo names: the
// user's remembered choice, so that opening a call does not replace it.
TEST_F(VideoTypeModelChoiceTest, TheFrontCameraIsTheRememberedChoice) {
  using V = VideoBizModelStub;
  kevda::MediaService* service = Service();
  ASSERT_NE(service, nullptr);
  auto video = FromMain([] { return std::make_shared<VideoBizModelImpl>(); });
  // The choice is kept in the process's shared store: other cases find it
  // as it was.
  const bool kept = FromMain(
      [&] { return service->GetVideoController()->IsFrontCameraPreferred(); });
  for (const bool front : {true, false, true, kept}) {
    OnMain([&] {
      kevda::VideoController* controller = service->GetVideoController();
      ASSERT_NE(controller, nullptr);
      controller->UpdateFrontCamera(front);
    });
    EXPECT_EQ(FromMain([&] {
                return Flag(*video, V::kMethodGetCameraIsFront,
                            V::GetCameraIsFrontArgs(),
                            &V::GetCameraIsFrontResult::is_front);
              }),
              front);
  }
  OnMain([&] { video.reset(); });
}

}  // namespace
}  // namespace audio_video_type_models_test
}  // namespace tv::Call
