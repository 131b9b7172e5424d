// The project service's conversations: create, delete, rename, pin, copy,
// move and search them, their lists per project and the conversation
// database behind those lists. On kevda's main looper.

#include "kevda/services/project/project_biz_service_impl.h"
#include "kevda/services/project/project_biz_service_support.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "base/variant/variant_util.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/services/project/conversation_database/conversation_database_manager.h"
#include "kevda/services/project/database/project_database_manager.h"
#include "kevda/services/project/project_app_cgi_manager.h"
#include "kevda/services/project/project_conv_cgi_manager.h"
#include "kevda/services/project/project_folder_cgi_manager.h"
#include "kevda/services/project/project_knowledge_biz_service.h"
#include "kevda/services/project/project_novice_guidance_biz_service.h"
#include "util/time/time_util.h"

namespace kevda::project {

using base::variant::Variant;

void ProjectBizServiceImpl::CreateConversation(const std::string& agent_id,
                                               const std::string&,
                                               CB&& cb) {
  KLOG(1) << "not impl, agent id:" << agent_id;
  if (cb)
    cb(false, CommonProjectResult());
}

// Removes rows from the local database and sends nothing to the server.
// CleanDbCacheAndSaveNewCgiData relies on that: the ids it passes are those the server's page no
// longer holds.
void ProjectBizServiceImpl::DeleteConversations(
    const std::vector<std::string>& conversation_ids,
    CB&& cb) {
  DeleteConversationsByIdFromDatabase(conversation_ids, std::move(cb));
}

void ProjectBizServiceImpl::ModifyConversationName(
    const std::string& conversation_id,
    const std::string& name,
    CB&& cb) {
  KLOG(1) << "not impl, cid:" << conversation_id;
  KLOG(7) << "not impl, cid:" << conversation_id << ", name:" << name;
  if (cb)
    cb(false, CommonProjectResult());
}

void ProjectBizServiceImpl::ModifyConversationTop(
    const std::string& conversation_id,
    const PinOperationType& operation,
    CB&& cb) {
  ConvPinOrUnpinRequest request;
  request.conversation_id = conversation_id;
  request.operation = operation;
  // The pin has no error text of its own; a transport failure shows the
  // common one rather than an empty message.
  ProjectConvCGIManager::GetInstance()->ConvPinOrUnpin(
      *request_scope_, request,
      PlainAnswer(detail::kOperationErrorKey, nullptr, std::move(cb)));
}

void ProjectBizServiceImpl::CopyConversation(
    const std::string& agent_id,
    const std::string& conversation_id,
    const std::string& target_project_id,
    CB&& cb) {
  KLOG(1) << "CopyConversation will delete";
  CopyConvToProjectRequest request;
  request.agent_id = agent_id;
  request.source_cid = conversation_id;
  request.target_project_id = target_project_id;
  // The target id is copied into the lambda, because the caller's string may be gone when the
  // reply arrives.
  ProjectConvCGIManager::GetInstance()->CopyConvToProject(
      *request_scope_, request,
      PlainAnswer(
          detail::kNetworkErrorKey,
          [target_project_id](const ProjectCommonCgiResult& common,
                              Variant& data) {
            // The cast is unchecked: it relies on CopyConvToProject answering with a
            // ConvToProjectResult behind the common base.
            data = detail::ConvToProjectData(
                static_cast<const ConvToProjectResult&>(common),
                target_project_id);
          },
          std::move(cb)));
}

void ProjectBizServiceImpl::MoveConversation(
    const std::string& agent_id,
    const std::string& conversation_id,
    const std::string& target_project_id,
    CB&& cb) {
  KLOG(6) << "move conversation, cid:" << conversation_id
          << ", project_id:" << target_project_id;
  MoveConvToProjectRequest request;
  request.agent_id = agent_id;
  request.source_cid = conversation_id;
  request.target_project_id = target_project_id;
  ProjectConvCGIManager::GetInstance()->MoveConvToProject(
      *request_scope_, request,
      PlainAnswer(
          detail::kNetworkErrorKey,
          [target_project_id](const ProjectCommonCgiResult& common,
                              Variant& data) {
            // As in CopyConversation, the record's real type is fixed by the request made above;
            // changing the request means changing this cast with it.
            data = detail::ConvToProjectData(
                static_cast<const ConvToProjectResult&>(common),
                target_project_id);
          },
          std::move(cb)));
}

void ProjectBizServiceImpl::BatchMoveConversations(
    std::vector<std::string>&& conversation_ids,
    const std::string& source_project_id,
    const std::string& target_project_id,
    unsigned int operation_type,
    int64_t move_timestamp,
    CB&& cb) {
  BatchMoveConvToProjectRequest request;
  // Takes the ids out of the caller's vector, which must not be counted on to hold them
  // afterwards.
  request.source_cids = std::move(conversation_ids);
  request.source_project_id = source_project_id;
  request.target_project_id = target_project_id;
  request.operation_type = operation_type;
  request.move_timestamp = move_timestamp;
  ProjectConvCGIManager::GetInstance()->BatchMoveConvToProject(
      *request_scope_, request,
      PlainAnswer(
          detail::kNetworkErrorKey,
          [](const ProjectCommonCgiResult& common, Variant& data) {
            const auto& answer =
                static_cast<const BatchMoveConvToProjectResult&>(common);
            data = detail::EmptyMap();
            data.Set("last_cid", answer.last_cid);
            data.Set("last_reply_at",
                     static_cast<uint64_t>(answer.last_reply_at));
          },
          std::move(cb)));
}

void ProjectBizServiceImpl::SearchProjectConversations(
    const SearchProjectConversationsParams& params,
    CB&& cb) {
  KLOG(6) << "search project conversations, project_id:" << params.project_id
          << ", page_index:" << params.page_index
          << ", page_size:" << params.page_size;
  // The keyword is the user's own text and gets a line of its own at level 7; the level 6 line
  // above holds just the project id and the paging.
  KLOG(7) << "search project conversations, keyword:" << params.keyword;
  SearchConvInProjectRequest request;
  request.query = params.keyword;
  request.project_id = params.project_id;
  // Neither cast checks its value: a page_index of -1 would go out as 4294967295, so callers must
  // pass numbers that are not negative.
  request.page = static_cast<uint32_t>(params.page_index);
  request.page_size = static_cast<uint32_t>(params.page_size);
  ProjectConvCGIManager::GetInstance()->SearchConvInProject(
      *request_scope_, request,
      PlainAnswer(
          detail::kNetworkErrorKey,
          [](const ProjectCommonCgiResult& common, Variant& data) {
            // The clock is read once, when the reply is in, so that all hits of one page are
            // labelled against the same instant.
            data = SearchResultData(
                static_cast<const SearchConvInProjectResult&>(common),
                util::time::MakeTime(util::time::GetTimestamp()));
          },
          std::move(cb)));
}

// Depends on nothing but its arguments, with the present time passed in, so the same answer and
// `now` give the same labels. Each item becomes one map in "list", in the order of the reply, and
// the page's own fields are set beside that list.
Variant SearchResultData(const SearchConvInProjectResult& answer,
                         const util::time::TimeStruct& now) {
  Variant list(base::variant::kVariantTypeArray);
  for (const SearchConvItem& item : answer.items) {
    Variant hit = detail::EmptyMap();
    hit.Set("cid", item.conversation_id);
    hit.Set("agent_id", item.agent_id);
    hit.Set("msg_id", item.id);
    hit.Set("title", item.display_name);
    hit.Set("description", item.display_abstract);
    hit.Set("last_replied_at", static_cast<uint64_t>(item.last_replay_time));
    // Both times go through MakeTime, as the label compares their calendar fields. A reply at
    // 09:05 today gives "09:05"; Monday's reply, seen on the Friday of the same week, gives
    // "thisWeek".
    hit.Set(
        "last_replied_tag",
        MakeLastRepliedTag(now, util::time::MakeTime(item.last_replay_time)));
    hit.Set("source_text", item.source_text);
    hit.Set("source_icon_day", item.source_icon_day);
    hit.Set("source_icon_night", item.source_icon_night);
    hit.Set("title_abstract", detail::Segments(item.title_abstract));
    hit.Set("desc_abstract", detail::Segments(item.desc_abstract));
    // The nested map repeats the conversation and agent ids, so that it can be used apart from the
    // hit that holds it.
    Variant conv = detail::EmptyMap();
    conv.Set("cid", item.conversation_id);
    conv.Set("agent_id", item.agent_id);
    conv.Set("speech_create_time",
             static_cast<uint64_t>(item.data.speech_create_time));
    conv.Set("speech_index", item.data.speech_index);
    conv.Set("speech_size", item.data.speech_size);
    conv.Set("index", item.data.index);
    conv.Set("chat_model_id", item.data.chat_model_id);
    hit.Set("msg_conv_data", std::move(conv));
    list.Add(std::move(hit));
  }
  Variant data = detail::EmptyMap();
  data.Set("list", std::move(list));
  data.Set("has_next", answer.has_next);
  data.Set("more_text", answer.more_text);
  data.Set("type", answer.type);
  data.Set("name", answer.name);
  data.Set("priority", answer.priority);
  data.Set("trace_id", answer.trace_id);
  return data;
}

// The conversation lists of projects.

void ProjectBizServiceImpl::GetConversationList(
    const GetConversationListParams& params,
    ConversationListCallback&& cb) {
  KLOG(6) << "get conversation list with params: project:" << params.project_id
          << ", direction:" << (params.direction ? 1 : 0)
          << ", limit:" << params.limit
          << ", update time:" << params.last_replied_at;
  // A request without a project leaves the last remembered project in place instead of clearing
  // it.
  if (!params.project_id.empty())
    last_project_id_ = params.project_id;
  ProjectConvListRequest request;
  request.agent_id = params.agent_id;
  request.project_id = params.project_id;
  request.last_replied_at = params.last_replied_at;
  request.top_time = params.top_time;
  request.page_size = params.limit;
  request.action = params.direction ? 1 : 0;
  // The answer may come after the service has ended, so the lambda holds it weakly and does not
  // keep it alive. If the service is gone by then, the answer is dropped and `cb` is not called at
  // all.
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  ProjectConvCGIManager::GetInstance()->GetProjectConvList(
      *request_scope_, request,
      [weak, cb = std::move(cb), direction = params.direction,
       project_id = params.project_id,
       request](const ProjectCommonCgiResult* common) {
        auto self = weak.lock();
        if (!self)
          return;
        CHECK_ON_LOOPER(detail::kProjectBizServiceLooper,
                        "GetConversationList answer");
        const auto& answer = static_cast<const ProjectConvListResult&>(*common);
        GetConversationListResult result;
        FillCommonProjectResult(answer, result, detail::kNetworkErrorKey);
        // A malformed reply shows the common network error in place of the code and message just
        // filled in. The flag given to `cb` is not touched here; it still comes from
        // answer.success.
        if (answer.malformed) {
          result.code = -1;
          result.message = GetProjectErrorText(detail::kNetworkErrorKey);
        }
        // A failed answer carries an empty map too, so the receiver finds the same kind of data in
        // both cases.
        result.data = detail::EmptyMap();
        if (answer.success) {
          result.data.Set("project_id", project_id);
          result.data.Set("direction", direction);
          // This has to run before the database update, which reads the "list" it puts into
          // result.data.
          self->ParseConversationListFromCGI(result.data, answer);
          // The cursor is taken from the captured request, since the reply's entries alone do not
          // tell where the page was asked to begin. Without it, rows lying between the cursor and
          // the first entry would go unnoticed.
          self->UpdateConversationDatabaseCacheByCgiData(
              project_id, result.data["list"], request.top_time,
              request.last_replied_at, direction);
        }
        if (cb)
          cb(answer.success, result);
      });
}

// Turns the server's records into the maps that the models receive and that are also written to
// the database. UpdateConversationDatabaseCacheByCgiData reads "id", "top_time" and
// "last_replied_at" back out of them, so a key renamed here must be renamed there as well.
void ProjectBizServiceImpl::ParseConversationListFromCGI(
    Variant& data,
    const ProjectConvListResult& answer) {
  KLOG(6) << "total count:" << answer.total_count;
  const util::time::TimeStruct now =
      util::time::MakeTime(util::time::GetTimestamp());
  Variant list(base::variant::kVariantTypeArray);
  for (const ProjectConvItem& item : answer.list) {
    Variant conv(base::variant::kVariantTypeMap);
    conv.Set("id", item.id);
    conv.Set("title", item.title);
    conv.Set("model_id", item.model_id);
    conv.Set("model_version", item.model_version);
    conv.Set("agent_id", item.agent_id);
    conv.Set("agent_name", item.agent_name);
    conv.Set("chat_type", static_cast<int>(item.chat_type));
    conv.Set("first_replied_at", static_cast<uint64_t>(item.first_replied_at));
    conv.Set("last_replied_at", static_cast<uint64_t>(item.last_replied_at));
    conv.Set("last_replied_tag",
             MakeLastRepliedTag(now, detail::CalendarOf(static_cast<uint64_t>(
                                         item.last_replied_at))));
    conv.Set("deleted_at", static_cast<uint64_t>(item.deleted_at));
    conv.Set("data_time_tag", item.data_time_tag);
    conv.Set("top_time", static_cast<uint64_t>(item.top_time));
    conv.Set("chat_model_id", item.chat_model_id);
    conv.Set("chat_model_ext_info", item.chat_model_ext_info);
    conv.Set("description", item.last_reply_content);
    conv.Set("conversation_type", static_cast<int>(item.conversation_type));
    list.Add(std::move(conv));
  }
  data.Set("total_count", static_cast<int64_t>(answer.total_count));
  data.Set("list", std::move(list));
  data.Set("trace_id", answer.trace_id);
}

void ProjectBizServiceImpl::GetConversationListFromDatabase(
    const GetConversationListParams& params,
    ConversationListCallback&& cb) {
  GetConversationListParams copy = params;
  // The key serves only to mark the log lines of this query; it selects no rows. As it leaves out
  // the direction, the pages before and after one cursor are logged under the same key.
  const std::string key = copy.Hash();
  LoadConversationListFromDatabase(copy, std::move(cb), key);
}

void ProjectBizServiceImpl::LoadConversationListFromDatabase(
    const GetConversationListParams& params,
    ConversationListCallback&& cb,
    const std::string& key) {
  if (!conversation_db_cache_enable_) {
    KLOG(6) << detail::kDisabled;
    if (cb)
      cb(false, detail::DisabledListResult());
    return;
  }
  ConversationReqInfo request;
  request.last_replied_at = params.last_replied_at;
  request.top_time = params.top_time;
  request.page_size = params.limit;
  request.direction = params.direction ? 1 : 0;
  request.project_id = params.project_id;
  request.agent_id = params.agent_id;
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  ConversationDatabaseManager::GetInstance()->QueryConversationInfoList(
      request,
      [weak, cb = std::move(cb), direction = params.direction,
       project_id = params.project_id, key](bool success, Variant& answer) {
        // The service itself is not used below; the lock only tests whether it still exists. If
        // not, the answer is dropped without calling `cb`.
        if (!weak.lock())
          return;
        CHECK_ON_LOOPER(detail::kProjectBizServiceLooper,
                        "QueryConversationInfoList answer");
        // A query reported as successful but without an array under "data" is treated like a
        // failed one: `cb` gets false and an empty map.
        if (success && answer.Get("data").IsArray()) {
          GetConversationListResult result;
          result.data = detail::EmptyMap();
          result.data.Set("project_id", project_id);
          result.data.Set("direction", direction);
          const util::time::TimeStruct now =
              util::time::MakeTime(util::time::GetTimestamp());
          Variant list = answer.Get("data");
          for (Variant& entry : list.AsArray()) {
            // The label depends on the day it is read: what is "09:05" today is no longer so
            // tomorrow. It is therefore made anew for each read and replaces any label the stored
            // row carries.
            entry["last_replied_tag"] = MakeLastRepliedTag(
                now, util::time::MakeTime(entry.GetInteger("last_replied_at")));
          }
          result.data.Set("total_count", answer.GetInt32("total_count"));
          result.data.Set("list", std::move(list));
          // The database has no trace id to offer; the empty one keeps the keys the same as in a
          // page from the server.
          result.data.Set("trace_id", "");
          if (cb)
            cb(true, result);
          KLOG(6) << "[ConversationDB] QueryConversationInfoList CallBack ("
                  << key << ") success!";
          return;
        }
        KLOG(6) << "[ConversationDB] QueryConversationInfoList CallBack ("
                << key << ") failed!";
        GetConversationListResult result;
        result.data = detail::EmptyMap();
        if (cb)
          cb(false, result);
      });
}

// Works out which stretch of the project's list the server's page speaks for, as one range of
// top_time for pinned conversations and one of last_replied_at for the others. Stored rows inside
// those ranges that the page lacks are then removed. The list runs from pinned to unpinned, each
// part with the highest time first. A range too wide would delete rows the server never answered
// for; one too narrow would leave stale rows behind.
void ProjectBizServiceImpl::UpdateConversationDatabaseCacheByCgiData(
    const std::string& project_id,
    const Variant& list,
    uint64_t top_time,
    uint64_t last_replied_at,
    bool direction) {
  if (!list.IsArray())
    return;
  // A start of kMax with an end of 0 means that no entry has been seen, and the first entry sets
  // both ends. Top times 50 and 30 give 30 to 50. The tests for kMax and 0 further down depend on
  // these starting values.
  uint64_t top_start = detail::kMax;
  uint64_t top_end = 0;
  uint64_t last_start = detail::kMax;
  uint64_t last_end = 0;
  std::set<std::string> ids;
  for (const Variant& entry : list.AsArray()) {
    const uint64_t pinned_at = entry.GetUint64("top_time");
    const uint64_t replied_at = entry.GetUint64("last_replied_at");
    // A conversation with a top_time counts for the pinned range only, whatever its
    // last_replied_at. An entry with neither time widens no range, and its id is not noted as part
    // of the page.
    if (pinned_at != 0) {
      ids.insert(entry.GetString("id"));
      top_start = std::min(top_start, pinned_at);
      top_end = std::max(top_end, pinned_at);
    } else if (replied_at != 0) {
      ids.insert(entry.GetString("id"));
      // The first unpinned entry behind pinned ones: the unpinned part of
      // this page reaches up to the top of the unpinned list.
      if (last_start == detail::kMax && top_start != detail::kMax)
        last_end = detail::kMax;
      // Pinned entries at 50 and 30 followed by replies at 90 and 80 give an unpinned range from
      // 80 up to kMax: the first reply sets the end to kMax, and the later ones can only lower the
      // start.
      last_start = std::min(last_start, replied_at);
      last_end = std::max(last_end, replied_at);
    } else {
      KLOG(1) << "invalid last_replied_at";
    }
  }
  const uint64_t t = top_time;
  const uint64_t l = last_replied_at;
  // From here on the cursor widens the ranges to cover the gap between it and the nearest entry. A
  // top_time takes precedence over last_replied_at, as it places the cursor in the pinned part.
  if (t != 0 && direction) {
    // For the page after a pinned cursor of 100 with entries at 70 and 60, the range is 60 to 99,
    // so a stored row at 80 is found to be gone. The cursor's own row stays outside. The
    // subtraction cannot wrap, as t is not 0 here.
    top_end = std::max(top_end, t - 1);
    // No pinned entry came after the cursor, so none is left below it: with a cursor of 100 the
    // range becomes 0 to 99.
    if (top_start == detail::kMax)
      top_start = 0;
  } else if (t != 0) {
    // For the page before the cursor the range starts no higher than SaturatingNext(t) and ends at
    // the page's highest top_time. Without a pinned entry the end is still 0 and is opened to
    // kMax, which covers all that lies above the cursor.
    top_start = std::min(top_start, detail::SaturatingNext(t));
    if (top_end == 0)
      top_end = detail::kMax;
  } else if (l != 0 && direction) {
    // The same reckoning among the unpinned: a cursor of 90 with replies at 80 and 70 gives 70 to
    // 89, and an empty page gives 0 to 89.
    last_end = std::max(last_end, l - 1);
    if (last_start == detail::kMax)
      last_start = 0;
  } else if (l != 0) {
    // The mirror case for the page before an unpinned cursor. An end still at 0 means that the
    // page held no unpinned entry, so the range is opened upwards to kMax.
    last_start = std::min(last_start, detail::SaturatingNext(l));
    if (last_end == 0)
      last_end = detail::kMax;
  } else if (direction) {
    // Without a cursor this is the first page of the list, so its pinned range reaches up to kMax.
    // A request with neither cursor nor direction enters no branch and keeps the ranges its
    // entries gave.
    top_end = detail::kMax;
    // A first page without pinned entries shows that the project has none, so the whole pinned
    // range is covered and the unpinned one reaches the top. Replies at 90 and 80 give 0 to kMax
    // for pins and 80 to kMax for replies. An empty first page covers both ranges entirely, which
    // clears the project's stored rows that fall in them.
    if (top_start == detail::kMax) {
      top_start = 0;
      last_end = detail::kMax;
      if (last_start == detail::kMax)
        last_start = 0;
    }
  }
  // This only logs; the range is passed on as it is. A start still at kMax is left out of the
  // test, since it marks a range without entries and not a mistaken one.
  if (top_start > top_end && top_start != detail::kMax) {
    KLOG(1) << "invalid top time range : top_time_start = " << top_start
            << ", top_time_end = " << top_end;
  }
  if (last_start > last_end && last_start != detail::kMax) {
    KLOG(1) << "invalid last_replied_at range : last_replied_at_start = "
            << last_start << ", last_replied_at_end = " << last_end;
  }
  KLOG(6) << "clear db data by time interval last_replied_at(" << last_start
          << " : " << last_end << "), top_time (" << top_start << " : "
          << top_end << ")"
          << ", direction:" << (direction ? 1 : 0)
          << ", fetch_last_replied_at:" << l << ", fetch_top_time:" << t
          << ", data_empty:" << (list.AsArray().empty() ? 1 : 0);
  Variant interval(base::variant::kVariantTypeMap);
  interval.Set("project_id", project_id);
  interval.Set("top_time_start", top_start);
  interval.Set("top_time_end", top_end);
  interval.Set("last_replied_at_start", last_start);
  interval.Set("last_replied_at_end", last_end);
  CleanDbCacheAndSaveNewCgiData(interval, project_id, ids, list);
}

// Brings the stored rows into line with the page in four steps: ask for the stored ids within the
// ranges, pick those the page lacks, tell the listener and delete them, then write the page. If
// the query fails, nothing is deleted and nothing is written.
void ProjectBizServiceImpl::CleanDbCacheAndSaveNewCgiData(
    const Variant& interval,
    const std::string& project_id,
    const std::set<std::string>& page_ids,
    const Variant& list) {
  // A switched-off cache is no failed query: the ranges are logged already,
  // and the query's failure line would only mislead.
  if (!conversation_db_cache_enable_) {
    KLOG(6) << detail::kDisabled;
    return;
  }
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  // The ids, the project and the list are captured by value, because the caller's own belong to a
  // call that may have returned when the answer comes.
  QueryConversationByTimeInterval(
      interval, [weak, page_ids, project_id, list](
                    bool success, const CommonProjectResult& result) {
        if (!success) {
          KLOG(3) << "[ConversationDB] QueryConversationByTimeInterval fail";
          return;
        }
        if (!result.data.IsArray())
          return;
        std::vector<std::string> removed;
        for (const Variant& id : result.data.AsArray()) {
          // With a, b and c stored within the ranges and a, c and d on the page, only b is
          // removed; d is new and is added by the write below.
          if (id.IsString() && page_ids.count(id.AsStr()) == 0)
            removed.push_back(id.AsStr());
        }
        auto self = weak.lock();
        if (!self)
          return;
        // The listener hears of the removal before the delete is asked for, so it must not take
        // the call as proof that the rows are already gone. It is not called when nothing was
        // removed.
        if (self->conversation_remove_notify_ && !removed.empty())
          self->conversation_remove_notify_(project_id, removed);
        KLOG(6) << "clear db data by time interval, remove size: "
                << removed.size() << ", update size: " << list.AsArray().size();
        // The delete and the write that follows cannot touch the same conversation, as `removed`
        // leaves out the ids noted from the page. A failed delete is only logged and does not stop
        // the write.
        self->DeleteConversations(
            removed, [](bool ok, const CommonProjectResult&) {
              if (!ok) {
                KLOG(3) << "[ConversationDB] Remove Db cids fail";
              }
            });
        self->InsertOrReplaceConversationListToDatabase(
            project_id, list, [](bool ok, const CommonProjectResult&) {
              if (!ok) {
                KLOG(3) << "[ConversationDB] save data to Db fail";
              }
            });
      });
}

void ProjectBizServiceImpl::QueryConversationByTimeInterval(
    const Variant& interval,
    CB&& cb) {
  if (!conversation_db_cache_enable_) {
    KLOG(6) << detail::kDisabled;
    if (cb)
      cb(false, detail::DisabledResult(true));
    return;
  }
  if (!base::variant::IsValidMap(interval)) {
    KLOG(1) << "[ConversationDB] QueryConversationByTimeInterval failed, "
               "invalid params: "
            << VariantToString(&interval);
    return;
  }
  QueryConversationTimeIntervalReqInfo request;
  request.project_id = interval.GetString("project_id");
  request.top_time_start = interval.GetUint64("top_time_start");
  request.top_time_end = interval.GetUint64("top_time_end");
  request.last_replied_at_start = interval.GetUint64("last_replied_at_start");
  request.last_replied_at_end = interval.GetUint64("last_replied_at_end");
  std::weak_ptr<ProjectBizServiceImpl> weak = weak_from_this();
  // The answer is passed on unchanged; CleanDbCacheAndSaveNewCgiData expects an array of id
  // strings in it and checks for that itself.
  ConversationDatabaseManager::GetInstance()->QueryConversationByTimeInterval(
      request, [weak, cb = std::move(cb)](bool success, Variant& data) {
        if (!weak.lock())
          return;
        CHECK_ON_LOOPER(detail::kProjectBizServiceLooper,
                        "QueryConversationByTimeInterval answer");
        KLOG(6) << "[ConversationDB] QueryConversationByTimeInterval CallBack "
                << detail::Outcome(success);
        CommonProjectResult result;
        result.data = data;
        if (cb)
          cb(success, result);
      });
}

void ProjectBizServiceImpl::InsertOrReplaceConversationListToDatabase(
    const std::string& project_id,
    const Variant& conversations,
    CB&& cb) {
  if (!conversation_db_cache_enable_) {
    KLOG(6) << detail::kDisabled;
    if (cb)
      cb(false, detail::DisabledResult(false));
    return;
  }
  ConversationDatabaseManager::GetInstance()->InsertOrReplaceConversationInfo(
      project_id, conversations,
      detail::WriteAnswer(
          weak_from_this(),
          "[ConversationDB] InsertOrReplaceConversationInfo CallBack ",
          std::move(cb)));
  // Each write is followed by a trim to the limit per project, since it may have added rows. The
  // trim is asked for without waiting for the write's answer, and its outcome is only logged: `cb`
  // hears of the write alone.
  DeleteExcessHistoryConversation([](bool success, const CommonProjectResult&) {
    KLOG(6) << "[ConversationDB] DeleteExcessHistoryConversation CallBack "
            << detail::Outcome(success);
  });
}

void ProjectBizServiceImpl::DeleteConversationsByIdFromDatabase(
    const std::vector<std::string>& conversation_ids,
    CB&& cb) {
  if (!conversation_db_cache_enable_) {
    KLOG(6) << detail::kDisabled;
    if (cb)
      cb(false, detail::DisabledResult(false));
    return;
  }
  ConversationDatabaseManager::GetInstance()->DeleteConversationById(
      conversation_ids,
      detail::WriteAnswer(weak_from_this(),
                          "[ConversationDB] DeleteConversationById CallBack ",
                          std::move(cb)));
}

void ProjectBizServiceImpl::DeleteConversationsByProjectIdFromDatabase(
    const std::string& project_id) {
  if (!conversation_db_cache_enable_) {
    KLOG(6) << detail::kDisabled;
    return;
  }
  // The manager takes a list of projects, hence the list of one. There is no callback to pass, so
  // the caller does not learn whether the rows were deleted.
  ConversationDatabaseManager::GetInstance()->DeleteConversationByProjectId(
      {project_id},
      detail::WriteAnswer(
          weak_from_this(),
          "[ConversationDB] DeleteConversationByProjectId CallBack ", nullptr));
}

void ProjectBizServiceImpl::DeleteExcessHistoryConversation(CB&& cb) {
  if (!conversation_db_cache_enable_) {
    KLOG(6) << detail::kDisabled;
    if (cb)
      cb(false, detail::DisabledResult(false));
    return;
  }
  DeleteExcessHistoryConversationReq request;
  // A negative limit is sent as 0. Cast directly, -1 would become 18446744073709551615, a limit no
  // project could ever exceed.
  request.per_project_limit =
      per_project_limit_ < 0 ? 0 : static_cast<uint64_t>(per_project_limit_);
  ConversationDatabaseManager::GetInstance()->DeleteExcessHistoryConversation(
      request, detail::WriteAnswer(
                   weak_from_this(),
                   "[ConversationDB] DeleteExcessHistoryConversation CallBack",
                   std::move(cb)));
}

void ProjectBizServiceImpl::ModifyConversationsFromDatabase(
    const std::string& conversation_id,
    const std::string& title,
    CB&& cb) {
  if (!conversation_db_cache_enable_) {
    KLOG(6) << detail::kDisabled;
    if (cb)
      cb(false, detail::DisabledResult(false));
    return;
  }
  // The update takes rows, so a single new title travels as an array of one, such as [{"id": "c1",
  // "title": "Notes"}]. Only the local database is changed; the server is not told from here.
  Variant rows(base::variant::kVariantTypeArray);
  Variant row(base::variant::kVariantTypeMap);
  row.Set("id", conversation_id);
  row.Set("title", title);
  rows.Add(std::move(row));
  ConversationDatabaseManager::GetInstance()->UpdateConversationInfo(
      rows,
      detail::WriteAnswer(weak_from_this(),
                          "[ConversationDB] UpdateConversationInfo CallBack ",
                          std::move(cb)));
}

}  // namespace kevda::project
