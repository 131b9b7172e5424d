// Entity events in the shape the benchmark's stream has, every type with
// all its members: what the decoder's and the record cache's tests read.
#pragma once

#include <string>
#include <vector>

namespace kevda {

// Builds the list on the first call and hands out the same const vector afterwards, so references
// to its texts stay valid between tests. The twelve entries are the eleven types in the value
// decoder's kReaders table plus "tips", which has no class.
inline const std::vector<std::string>& FullEntityEvents() {
  static const std::vector<std::string> events = {
      R"({"type":"text","msg":"The answer \"is\" w\u00e4hle \ud83d\ude42\n"})",
      R"({"type":"think","content":"mulling","status":1})",
      R"({"type":"step","msg":"searching"})",
      R"({"type":"security","msg":"careful"})",
      R"({"type":"continue_step","msg":"go on","iconType":2})",
      R"({"type":"deleteMsg","msg":"","deleteIndexList":[10,11]})",
      R"({"type":"deepSearch","contents":[{"componentId":"c0","msg":"m",
          "toolCallName":"search","state":0},{"componentId":"c1","msg":"n",
          "toolCallName":"search","state":1}]})",
      R"({"type":"searchGuid","docs":[{"docId":"doc-0"},{"docId":"doc-1"}]})",
      R"({"type":"image","url":"https://img.test/a.png","fileName":"a.png",
          "size":1024,"width":640,"height":480,"mediaId":"m1",
          "chatRecordId":"r1","docType":"png","extra":"{}"})",
      R"({"type":"replace","replace":{"id":"r1","display":"card",
          "status":1,"extra":[1,2.5,"x",null,true,{"k":"v"}]}})",
      R"({"type":"meta","messageId":"m","index":3,"replyId":"q","replyIndex":2,
          "traceId":"trace-1","guideId":0,"ic":4,"unSupportRepeat":false,
          "pluginID":"","stopReason":"","moderationLevel":0,
          "requireLogin":false,"loginTips":"","endConv":false,
          "buttonAttr":{"show":true,"text":"OK"},
          "humanButtonAttr":{"show":false},"revokeQAPair":false,
          "tipsType":0,"securityTips":"","modelErrorCode":0,
          "modelErrorMsg":""})",
      R"({"type":"tips","msg":"x"})",
  };
  return events;
}

}  // namespace kevda
