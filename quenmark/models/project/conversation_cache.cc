/*
 * Keeps one conversation list per active project in a single array: the first net_count records
 * came from the server, the rest from the history database, and each part is in list order by
 * itself. Pages are merged into their own part and answered with a copy of the whole list.
 * Removals, moves and renames edit the server part, drop database duplicates through
 * ReCreateUIMergeData, call the refresh callback and pass the change on to the database. A project
 * must be made active first, or its pages are refused. Code that adds or removes server records
 * must change net_count with them, because the database count is derived from it.
 */
#include "quenmark/models/project/conversation_cache.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/log/log_writer.h"
#include "kevda/services/project/project_biz_service.h"

namespace tv {

namespace {

using base::variant::Variant;
using base::variant::VariantArena;
using base::variant::VariantArray;
using base::variant::VariantMap;
using IdSet = std::unordered_set<std::string_view>;

}  // namespace

namespace conversation_cache_internal {
namespace {

// Stands in for the list of a project that is not active. It is never deleted, so a reference to
// it stays valid even while other statics are destroyed at exit.
const Variant& EmptyArray() {
  static const Variant* empty = new Variant(base::variant::kVariantTypeArray);
  return *empty;
}

// The record's id, read in place: the merges look ids up by the thousand.
const std::string& IdOf(const Variant& record) {
  // Records without a string id all answer this one text, so the merges treat them as copies of
  // the same conversation. Otherwise the result refers into the record, and an IdSet built from it
  // is good only while that record stays where it is.
  static const std::string* const kNone = new std::string();
  const Variant& id = record.Get("id");
  return id.IsString() ? id.AsStr() : *kNone;
}

bool Pinned(const Variant& record) {
  return record.GetUint64("top_time") != 0;
}

// a comes before b in list order.
bool ComesBefore(const Variant& a, const Variant& b) {
  // Pinned records come first, by top_time, the rest follow by last_replied_at, larger values
  // first in both. A record pinned at 5 precedes an unpinned one last replied at 900, and one
  // pinned at 9 precedes both. Ties answer false both ways, which the standard sorting and
  // searching functions require.
  const bool a_pinned = Pinned(a);
  const bool b_pinned = Pinned(b);
  if (a_pinned != b_pinned)
    return a_pinned;
  if (a_pinned)
    return b.GetUint64("top_time") < a.GetUint64("top_time");
  return b.GetUint64("last_replied_at") < a.GetUint64("last_replied_at");
}

// Takes both keys, since the list order depends on top_time for pinned records and on
// last_replied_at for the others.
ConversationCursor CursorOf(const Variant& record) {
  return {record.GetUint64("top_time"), record.GetUint64("last_replied_at")};
}

using Items = base::variant::VariantArray;

// Removes, in place and keeping the order of the rest, the records of
// [first, last) that `drop` picks; answers how many went.
template <typename Pred>
size_t RemoveIf(Items& items, size_t first, size_t last, Pred drop) {
  auto begin = items.begin() + static_cast<std::ptrdiff_t>(first);
  auto end = items.begin() + static_cast<std::ptrdiff_t>(last);
  auto kept = std::remove_if(begin, end, drop);
  // Counted before the erase, which invalidates both iterators. Callers that remove server records
  // subtract this number from net_count.
  const size_t removed = static_cast<size_t>(end - kept);
  items.erase(kept, end);
  return removed;
}

// Sorts [first, last) of `items` in list order, reading each record's place
// once: (unpinned, newest first by the key that orders it).
void SortRange(Items& items, size_t first, size_t last) {
  // Comparing these small entries avoids looking fields up by name in every comparison. `key` is
  // top_time for a pinned record and last_replied_at for any other; `index` is where the record
  // stands now.
  struct Place {
    bool unpinned;
    uint64_t key;
    size_t index;
  };
  std::vector<Place> places;
  places.reserve(last - first);
  for (size_t i = first; i < last; ++i) {
    const uint64_t top_time = items[i].GetUint64("top_time");
    places.push_back(
        {top_time == 0,
         top_time != 0 ? top_time : items[i].GetUint64("last_replied_at"), i});
  }
  auto before = [](const Place& a, const Place& b) {
    if (a.unpinned != b.unpinned)
      return !a.unpinned;
    return b.key < a.key;
  };
  if (std::is_sorted(places.begin(), places.end(), before))
    return;
  std::sort(places.begin(), places.end(), before);
  // The records go through a second array because a target slot may still hold a record that has
  // not been moved yet. Writing them straight into place would overwrite it.
  std::vector<Variant> sorted;
  sorted.reserve(places.size());
  for (const Place& place : places)
    sorted.push_back(std::move(items[place.index]));
  for (size_t i = 0; i < sorted.size(); ++i)
    items[first + i] = std::move(sorted[i]);
}

// Sorts [first, last) unless it is in order already, knowing that
// [first, appended) was: only the appended records and the one before them
// are read, so a page that extends a long list in order costs no pass over
// the list. A page that is out of place (a pinned record at its end, say) is
// sorted on its own and merged in: each of its records finds its place in
// the long part by halving, after the records there that tie with it, and
// the long part is read only at those places.
void SortAfterAppend(Items& items, size_t first, size_t appended, size_t last) {
  // Starts at the last old record, so the first comparison is across the seam between the old part
  // and the page. With no old part it starts at the page's first record, and an empty range ends
  // at the check below.
  size_t from = appended > first ? appended - 1 : first;
  size_t i = from + 1;
  while (i < last && !ComesBefore(items[i], items[i - 1]))
    ++i;
  if (i >= last)
    return;
  SortRange(items, appended, last);
  // Once the page is sorted, its first record decides: if that one does not come before the last
  // old record, none of the others does either, and the whole range is in order.
  if (appended == first || !ComesBefore(items[appended], items[appended - 1]))
    return;
  const auto begin = items.begin();
  // Moving the page out frees the slots from `appended` to `last`, the room into which the old
  // records shift. The array keeps its size, so `begin` stays valid.
  std::vector<Variant> added(
      std::make_move_iterator(begin + static_cast<std::ptrdiff_t>(appended)),
      std::make_move_iterator(begin + static_cast<std::ptrdiff_t>(last)));
  // Filled from the end: the records of the long part that come after the
  // last added one move up by the number of added records, and so on down.
  size_t kept_end = appended;
  size_t write = last;
  // The page is sorted, so no record belongs before the place found for the one ahead of it, and
  // each search starts where the last one ended.
  size_t below = first;
  std::vector<size_t> places(added.size());
  for (size_t k = 0; k < added.size(); ++k) {
    // upper_bound finds the first old record that the added one comes before, which puts the added
    // one behind its ties.
    auto place = std::upper_bound(
        begin + static_cast<std::ptrdiff_t>(below),
        begin + static_cast<std::ptrdiff_t>(appended), added[k],
        [](const Variant& record, const Variant& other) {
          return ComesBefore(record, other);
        });
    below = static_cast<size_t>(place - begin);
    places[k] = below;
  }
  // With old keys 9 7 5 and added keys 8 6, the places are 1 and 2. From the end, 5 moves to slot
  // 4, 6 goes to 3, 7 moves to 2 and 8 goes to 1, giving 9 8 7 6 5. `write` stays ahead of
  // `kept_end` by the number of records still to be placed, so no unread record is overwritten.
  for (size_t k = added.size(); k-- > 0;) {
    while (kept_end > places[k])
      items[--write] = std::move(items[--kept_end]);
    items[--write] = std::move(added[k]);
  }
}

// "old minus removed, never below what is left", on 32-bit signed values as
// the server's counts are.
uint64_t CountAfterRemoval(uint64_t old_count, size_t removed, size_t left) {
  // The subtraction has to be signed: 2 minus 3 gives -1 and the floor takes over, where an
  // unsigned result would wrap to a huge count. With 10 conversations, 3 removed and 5 left in the
  // cache the answer is 7; with 2, 3 and 1 it is 1.
  const int32_t wanted =
      static_cast<int32_t>(old_count) - static_cast<int32_t>(removed);
  const int32_t floor = static_cast<int32_t>(left);
  return static_cast<uint64_t>(std::max(wanted, floor));
}

// A guess at what one record's copy takes in an arena: its map, some
// twenty entries and a dozen text nodes.
constexpr size_t kRecordCopyBytes = 1536;

// One value of a record for that copy. Scalars are remade from what they
// hold: a copy through the general tree walk costs more than the value.
Variant CopyValue(const Variant& value, VariantArena& arena) {
  // The casts select the Variant constructor that matches the stored type, so the copy keeps the
  // type as well as the number. Arrays and maps take the default branch.
  switch (value.GetType()) {
    case base::variant::kVariantTypeNull:
      return Variant();
    case base::variant::kVariantTypeBoolean:
      return Variant(value.AsBoolean());
    case base::variant::kVariantTypeInt32:
      return Variant(static_cast<int>(value.AsInt32()));
    case base::variant::kVariantTypeUint32:
      return Variant(static_cast<unsigned>(value.AsUint32()));
    case base::variant::kVariantTypeInt64:
      return Variant(static_cast<long long>(value.AsInteger()));
    case base::variant::kVariantTypeUint64:
      return Variant(static_cast<unsigned long long>(value.AsUint64()));
    case base::variant::kVariantTypeDouble:
      return Variant(value.AsDouble());
    case base::variant::kVariantTypeString:
      return arena.Text(std::string(value.AsStr()));
    default:
      return value;
  }
}

// The copy of the merged list that a put hands out, equal to the list. The
// page's event is made of it: a thousand records of some twenty values each
// cost a heap block per map, entry storage and text node both to make and
// to free, more than merging the page did. Here the records' maps, entries
// and texts come from a few large blocks instead; a record's nested
// containers (none in the server's records today) are copied as they are.
Variant CopyList(const Items& items) {
  // One share per record and one more for the list's own storage, so the size is not zero for an
  // empty list. A thousand records ask for 1536 * 1001 = 1,537,536 bytes.
  VariantArena arena(kRecordCopyBytes * (items.size() + 1));
  // The empty entry list is made only for its allocator, which places the list's elements in the
  // same blocks as the records.
  VariantArray list(arena.Entries(0).get_allocator());
  list.reserve(items.size());
  for (const Variant& record : items) {
    // Something that is not a map is still copied, so the result has as many elements as the
    // cached list, in the same order.
    if (!record.IsMap()) {
      list.push_back(record);
      continue;
    }
    const VariantMap& entries = record.AsMap();
    VariantMap copy = arena.Entries(entries.size());
    for (const auto& [key, value] : entries)
      copy.emplace_back(key, CopyValue(value, arena));
    list.push_back(arena.Map(std::move(copy)));
  }
  return Variant(std::move(list));
}

const char* Bit(bool value) {
  return value ? "1" : "0";
}

}  // namespace
}  // namespace conversation_cache_internal

// The list has to be an array from the start, because the methods below call AsArray() on it
// without checking its type.
ConversationCache::ConversationCacheData::ConversationCacheData()
    : ui_merge_data(base::variant::kVariantTypeArray) {}

// Relies on net_count never exceeding the list's size; the unsigned subtraction would wrap
// otherwise. A list of 5 with net_count 2 has 3 database records.
size_t ConversationCache::ConversationCacheData::db_count() const {
  return ui_merge_data.AsArray().size() - net_count;
}

ConversationCache::ConversationCache() = default;
ConversationCache::~ConversationCache() = default;

// Null means that the project is not active. Callers then do nothing or give an empty answer, and
// only InitOrActiveProject creates an entry.
ConversationCache::ConversationCacheData* ConversationCache::Find(
    const std::string& project_id) {
  auto it = project_cache_map_.find(project_id);
  return it == project_cache_map_.end() ? nullptr : &it->second;
}

const ConversationCache::ConversationCacheData* ConversationCache::Find(
    const std::string& project_id) const {
  auto it = project_cache_map_.find(project_id);
  return it == project_cache_map_.end() ? nullptr : &it->second;
}

// The arguments are swapped, not the result negated, so two records that tie do not come after
// each other. Anything that is not a map has no place in the order and answers false.
bool ConversationCache::ComesAfter(const Variant& a, const Variant& b) {
  if (!a.IsMap() || !b.IsMap())
    return false;
  return conversation_cache_internal::ComesBefore(b, a);
}

void ConversationCache::SortConversationList(Variant& list) {
  if (!list.IsArray())
    return;
  conversation_cache_internal::SortRange(list.AsArray(), 0,
                                         list.AsArray().size());
}

void ConversationCache::SetRefreshCallback(RefreshCallback callback) {
  refresh_callback_ = std::move(callback);
}

// An entry that exists is left alone, so activating a project again keeps its list and counts.
void ConversationCache::InitOrActiveProject(const std::string& project_id) {
  if (Find(project_id))
    return;
  KLOG(6) << "active project id:" << project_id;
  project_cache_map_.emplace(project_id, ConversationCacheData());
}

// The list and its counts go with the entry, and later pages are refused until the project is
// activated again. The database is not touched.
void ConversationCache::DeactiveProject(const std::string& project_id) {
  KLOG(6) << "deactive project id:" << project_id;
  project_cache_map_.erase(project_id);
}

bool ConversationCache::IsActiveProject(const std::string& project_id) const {
  return Find(project_id) != nullptr;
}

// Empties both parts but leaves the project active, so new pages are still accepted. Neither the
// refresh callback nor the database hears of it.
void ConversationCache::ClearCache(const std::string& project_id) {
  KLOG(6) << "clear cache : " << project_id;
  ConversationCacheData* data = Find(project_id);
  if (!data)
    return;
  data->ui_merge_data.AsArray().clear();
  data->net_count = 0;
  data->total_count = 0;
  ReCreateUIMergeData(project_id);
}

void ConversationCache::ClearAllCache() {
  KLOG(6) << "clear all cache";
  // ClearCache looks the entry up again but neither adds nor erases one, so this loop over the map
  // stays valid.
  for (auto& [project_id, data] : project_cache_map_)
    ClearCache(project_id);
}

void ConversationCache::ReCreateUIMergeData(const std::string& project_id) {
  ConversationCacheData* data = Find(project_id);
  if (!data)
    return;
  conversation_cache_internal::Items& items = data->ui_merge_data.AsArray();
  // Still right after the removal below, which takes records only from this index on. Server
  // records a, b followed by database records b, c become a, b, c with 2 from the server. Nothing
  // is sorted across the two parts, so a newer database record still stands behind the server's.
  const size_t net = data->net_count;
  // The database's records that the server has sent too are shown once, in
  // the server's place.
  if (net != 0 && data->db_count() != 0) {
    // These views point into the server's records. RemoveIf moves only records behind them, so the
    // texts stay in place while the set is in use.
    IdSet net_ids;
    net_ids.reserve(net);
    for (size_t i = 0; i < net; ++i)
      net_ids.insert(conversation_cache_internal::IdOf(items[i]));
    conversation_cache_internal::RemoveIf(
        items, net, items.size(), [&](const Variant& r) {
          return net_ids.count(conversation_cache_internal::IdOf(r)) != 0;
        });
  }
  KLOG(6) << "recreate ui merge data : project_id = " << project_id
          << ", total_count = " << data->total_count
          << ", cache_size = " << items.size() << ", cache_net_size = " << net
          << ", cache_db_size = " << data->db_count();
  // A total below the number of server records is only logged here; the count is left as it is.
  if (data->total_count < net) {
    KLOG(1) << "conv cache : maybe there some error : total count = "
            << data->total_count << ", but network data cache count : " << net;
  }
}

void ConversationCache::NotifyRefresh(const std::string& project_id) {
  if (!refresh_callback_)
    return;
  const ConversationCacheData* data = Find(project_id);
  refresh_callback_(
      project_id,
      data ? data->ui_merge_data : conversation_cache_internal::EmptyArray(),
      data ? data->total_count : 0, true);
}

// Merges one page into the part it belongs to, where the page's version of a conversation replaces
// the cached one. The refresh callback is not called, as the caller gets the merged list in the
// result. If the project is not active or the page is not an array, nothing changes and the result
// is empty.
ConversationCache::PutResult
ConversationCache::PutConversationListLoadMoreDataToCache(
    const std::string& project_id,
    const Variant& page,
    uint64_t total_count,
    bool from_db) {
  KLOG(6) << "new data put : from_db = "
          << conversation_cache_internal::Bit(from_db)
          << ", project_id = " << project_id
          << ", total_count = " << total_count << ", new_data_count = "
          << (page.IsArray() ? page.AsArray().size() : 0);
  ConversationCacheData* data = Find(project_id);
  if (!data) {
    KLOG(4) << "update conv cache: cache is not enable";
    return {};
  }
  if (!page.IsArray()) {
    KLOG(4) << "update conv cache: new data is not enable";
    return {};
  }
  // A server page sets the total every time, a database page only while there is none. If the
  // server said 40, a later database page with 25 leaves it at 40.
  if (data->total_count == 0 || !from_db)
    data->total_count = total_count;
  conversation_cache_internal::Items& items = data->ui_merge_data.AsArray();
  // Once the server has answered, the database's records are dropped.
  if (!from_db)
    items.resize(data->net_count);
  // Old copies are looked for only in the page's own part: from net_count to the end for a
  // database page, from 0 to net_count for a server page.
  const size_t first = from_db ? data->net_count : 0;
  IdSet page_ids;
  page_ids.reserve(page.AsArray().size());
  for (const Variant& record : page.AsArray())
    page_ids.insert(conversation_cache_internal::IdOf(record));
  const size_t removed = conversation_cache_internal::RemoveIf(
      items, first, from_db ? items.size() : data->net_count,
      [&](const Variant& r) {
        return page_ids.count(conversation_cache_internal::IdOf(r)) != 0;
      });
  // Lowered at once, because the insert position below is read from it. A database page removes
  // nothing from the server part, so its count stands.
  if (!from_db)
    data->net_count -= removed;
  // A joined page (the pages before and after a position) can hold a
  // conversation twice when it moved between the two requests: the first
  // copy is kept, so the list shows each conversation once.
  IdSet taken;
  taken.reserve(page_ids.size());
  std::vector<const Variant*> adds;
  adds.reserve(page.AsArray().size());
  for (const Variant& record : page.AsArray()) {
    if (taken.insert(conversation_cache_internal::IdOf(record)).second)
      adds.push_back(&record);
  }
  items.reserve(items.size() + adds.size());
  // Both cases give the end of the list, since a server page has already dropped the database
  // records. With server records a, b, c and a page of b, d, the old b goes, `at` is 2 and
  // net_count ends at 4.
  const size_t at = from_db ? items.size() : data->net_count;
  // Room for the whole page is opened with a single insert and filled afterwards, so the list is
  // not shifted once per record.
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), adds.size(),
               Variant());
  for (size_t i = 0; i < adds.size(); ++i)
    items[at + i] = *adds[i];
  if (!from_db)
    data->net_count += adds.size();
  // Both parts were in order before the page came: only what it added can
  // be out of place.
  if (from_db) {
    conversation_cache_internal::SortAfterAppend(items, data->net_count, at,
                                                 items.size());
  } else {
    conversation_cache_internal::SortAfterAppend(items, 0, at, data->net_count);
  }
  // Has to run before the copy is made: it drops the records of a database page that the server
  // part already holds.
  ReCreateUIMergeData(project_id);

  Variant result(base::variant::kVariantTypeMap);
  // This is the count that came with the page. After a database page it can differ from the stored
  // total.
  result.Set("total_count", Variant(total_count));
  result.Set("list", conversation_cache_internal::CopyList(items));
  result.Set("show_start_new_conv", false);
  return {true, std::move(result)};
}

// operation_type picks the records: 0 takes the whole server part, 1 the ones in `ids`, any other
// value all but those. `action` matters only for the last two: 0 also deletes the records from the
// database, 1 moves them there to the target project, and any other value changes the cache alone.
// The target's cached list is not updated here.
void ConversationCache::BatchMoveOrDeleteConversationList(
    const std::string& source_project_id,
    const std::string& target_project_id,
    const std::vector<std::string>& ids,
    int32_t action,
    int32_t operation_type) {
  ConversationCacheData* data = Find(source_project_id);
  if (!data)
    return;
  conversation_cache_internal::Items& items = data->ui_merge_data.AsArray();
  const uint64_t old_count = data->total_count;
  uint64_t new_count = 0;
  if (operation_type == 0) {
    items.erase(items.begin(),
                items.begin() + static_cast<std::ptrdiff_t>(data->net_count));
    data->net_count = 0;
    DeleteDBProjectConversationData(source_project_id);
  } else {
    const IdSet listed(ids.begin(), ids.end());
    std::vector<std::string> removed_ids;
    Variant moved(base::variant::kVariantTypeArray);
    auto selected = [&](const Variant& record) {
      // A record without an id is never in the set, so operation_type 1 keeps it and the "all but
      // these" case removes it, with no id to pass on to the database.
      const bool has_id = record.IsMap() && record.Has("id");
      const bool in_set =
          has_id &&
          listed.count(conversation_cache_internal::IdOf(record)) != 0;
      return operation_type == 1 ? in_set : !in_set;
    };
    // Ids and records are collected before RemoveIf runs, because afterwards the selected records
    // are gone from the list.
    for (size_t i = 0; i < data->net_count; ++i) {
      const Variant& record = items[i];
      if (!selected(record))
        continue;
      if ((action == 0 || action == 1) && record.Has("id"))
        removed_ids.push_back(conversation_cache_internal::IdOf(record));
      if (action == 1)
        moved.Add(record);
    }
    data->net_count -= conversation_cache_internal::RemoveIf(
        items, 0, data->net_count, selected);
    if (action == 0) {
      KLOG(6) << "BatchMoveOrDeleteConversationList remove db list size : "
              << removed_ids.size();
      DeleteDBConversationData(removed_ids);
    } else if (action == 1) {
      // The deletion is requested before the insert because it names conversations by id alone,
      // without a project, and would cover the moved rows too if it came second.
      DeleteDBConversationData(removed_ids);
      if (!moved.AsArray().empty())
        InsertConversationDataToDB(target_project_id, moved);
    }
    // Every listed id counts as removed, even one that was not in the cache, as the total covers
    // conversations that are not loaded. With a total of 50, 3 ids and 19 server records left, the
    // result is 47. In the other case only the listed ones remain, so their number is the total;
    // an id given twice counts once in both.
    new_count = operation_type == 1
                    ? conversation_cache_internal::CountAfterRemoval(
                          old_count, listed.size(), data->net_count)
                    : listed.size();
  }
  KLOG(6) << "ProcessConversationListAndNotifyRefresh original_total_count : "
          << old_count << ", operation_type : " << operation_type
          << ", total_count : " << new_count;
  data->total_count = new_count;
  ReCreateUIMergeData(source_project_id);
  NotifyRefresh(source_project_id);
}

// Looks only at the server part. When the id is not there, the total, the database and the page
// are all left alone, so a repeated event does not lower the count twice.
void ConversationCache::HandleConversationRemoved(const std::string& project_id,
                                                  const std::string& id) {
  ConversationCacheData* data = Find(project_id);
  if (!data)
    return;
  const size_t removed = conversation_cache_internal::RemoveIf(
      data->ui_merge_data.AsArray(), 0, data->net_count, [&](const Variant& r) {
        return conversation_cache_internal::IdOf(r) == id;
      });
  if (removed == 0) {
    KLOG(6) << "receive delete conversation event, but not found " << id
            << " in the list";
    return;
  }
  data->net_count -= removed;
  DeleteDBConversationData({id});
  const size_t left = data->net_count;
  KLOG(6) << "remove cid " << id << " from cache, left size:" << left;
  data->total_count = conversation_cache_internal::CountAfterRemoval(
      data->total_count, 1, left);
  ReCreateUIMergeData(project_id);
  NotifyRefresh(project_id);
}

void ConversationCache::HandleConversationMoved(
    const std::string& target_project_id,
    const std::string& id) {
  // `record` is a copy, so it can still be inserted into the target after the original has been
  // removed from the source list.
  auto [source, record] = FindConversationInCache(id);
  const bool found = record.IsMap() && !record.AsMap().empty();
  if (found && source == target_project_id) {
    KLOG(4) << "not need move " << id << "to" << target_project_id;
    // The projects are collected first because HandleConversationRemoved calls the refresh
    // callback, and no outside code should run while this loop walks the map.
    std::vector<std::string> others;
    for (const auto& [project_id, data] : project_cache_map_) {
      if (project_id == target_project_id)
        continue;
      const conversation_cache_internal::Items& items =
          data.ui_merge_data.AsArray();
      for (size_t i = 0; i < data.net_count; ++i) {
        if (conversation_cache_internal::IdOf(items[i]) == id) {
          others.push_back(project_id);
          break;
        }
      }
    }
    for (const std::string& project_id : others) {
      KLOG(4) << "remove " << id << " from " << project_id;
      HandleConversationRemoved(project_id, id);
    }
    return;
  }
  KLOG(6) << "on conversation " << id << " from project :" << source
          << " moved to target project:" << target_project_id;
  if (found) {
    HandleConversationRemoved(source, id);
    NotifyRefresh(source);
  } else {
    KLOG(6) << "not found cid:" << id
            << ", maybe source project is not from current or default";
  }
  ConversationCacheData* target = Find(target_project_id);
  if (!found || !target)
    return;
  conversation_cache_internal::Items& items = target->ui_merge_data.AsArray();
  // A record that sorts behind the last loaded server record is not added. As the new last one it
  // would supply the cursor for the next page, and the conversations between the two would be
  // passed over. If the last one was replied to at 100, an unpinned record at 80 stays out and one
  // at 120 goes in, as does a tie.
  if (target->net_count != 0 &&
      ComesAfter(record, items[target->net_count - 1])) {
    KLOG(6) << "should not move to target project.";
    return;
  }
  // Goes in at the end of the server part, ahead of the database records, and the sort below
  // covers only that part. ReCreateUIMergeData then drops a database copy of the same
  // conversation.
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(target->net_count),
               record);
  ++target->net_count;
  ++target->total_count;
  conversation_cache_internal::SortRange(items, 0, target->net_count);
  Variant one(base::variant::kVariantTypeArray);
  one.Add(record);
  InsertConversationDataToDB(target_project_id, one);
  ReCreateUIMergeData(target_project_id);
  NotifyRefresh(target_project_id);
}

// Answers true only when the description was empty and has been filled with the title; on that
// path the refresh callback and the database update are not run here. An unknown id or an
// unchanged title changes nothing.
bool ConversationCache::HandleConversationRename(const std::string& project_id,
                                                 const std::string& id,
                                                 const std::string& title) {
  ConversationCacheData* data = Find(project_id);
  if (!data)
    return false;
  conversation_cache_internal::Items& items = data->ui_merge_data.AsArray();
  auto net_end = items.begin() + static_cast<std::ptrdiff_t>(data->net_count);
  auto it = std::find_if(items.begin(), net_end, [&](const Variant& r) {
    return conversation_cache_internal::IdOf(r) == id;
  });
  if (it == net_end) {
    KLOG(6) << "not found cid:" << id << " with project id:" << project_id;
    return false;
  }
  if (it->GetString("title") == title)
    return false;
  KLOG(6) << "rename cid:" << id << " with title:" << title
          << ", current size:" << data->net_count;
  // The title plays no part in the list order, so the record keeps its place and no sort is
  // needed.
  it->Set("title", title);
  if (it->GetString("description").empty()) {
    KLOG(6) << "description is empty, refresh cache";
    it->Set("description", title);
    return true;
  }
  ReCreateUIMergeData(project_id);
  NotifyRefresh(project_id);
  UpdateDBConversationTitle(id, title);
  return false;
}

// Takes records out of the server part and refreshes the page, but leaves the total and the
// database as they are, unlike BatchMoveOrDeleteConversationList.
void ConversationCache::RemoveConvListFromCache(
    const std::string& project_id,
    const std::vector<std::string>& ids) {
  ConversationCacheData* data = Find(project_id);
  if (!data)
    return;
  KLOG(6) << "remove some conv list from cache :" << ids.size();
  const IdSet listed(ids.begin(), ids.end());
  data->net_count -= conversation_cache_internal::RemoveIf(
      data->ui_merge_data.AsArray(), 0, data->net_count, [&](const Variant& r) {
        return listed.count(conversation_cache_internal::IdOf(r)) != 0;
      });
  ReCreateUIMergeData(project_id);
  NotifyRefresh(project_id);
}

// Refers to the live list, so later changes show through the reference, and it must not be used
// after the project has been deactivated.
const Variant& ConversationCache::GetUIMergeData(
    const std::string& project_id) const {
  const ConversationCacheData* data = Find(project_id);
  return data ? data->ui_merge_data : conversation_cache_internal::EmptyArray();
}

uint64_t ConversationCache::GetTotalCount(const std::string& project_id) const {
  const ConversationCacheData* data = Find(project_id);
  return data ? data->total_count : 0;
}

size_t ConversationCache::GetDBDataCount(const std::string& project_id) const {
  const ConversationCacheData* data = Find(project_id);
  return data ? data->db_count() : 0;
}

bool ConversationCache::HasCacheData(const std::string& project_id) const {
  const ConversationCacheData* data = Find(project_id);
  return data && !data->ui_merge_data.AsArray().empty();
}

// Reads the last server record for the next page and the first for the previous one. Database
// records are passed over, and with no server records the cursor is a default one.
ConversationCursor ConversationCache::GetCursorFromNetData(
    const std::string& project_id,
    bool next) const {
  const ConversationCacheData* data = Find(project_id);
  if (!data || data->net_count == 0)
    return {};
  const conversation_cache_internal::Items& items =
      data->ui_merge_data.AsArray();
  return conversation_cache_internal::CursorOf(next ? items[data->net_count - 1]
                                                    : items.front());
}

// With 2 server and 3 database records, the next cursor comes from item 4 and the previous one
// from item 0. A list of database records alone has a next cursor but a default previous one.
ConversationCursor ConversationCache::GetCursorFromMergedData(
    const std::string& project_id,
    bool next) const {
  const ConversationCacheData* data = Find(project_id);
  if (!data)
    return {};
  const conversation_cache_internal::Items& items =
      data->ui_merge_data.AsArray();
  if (!next)
    return data->net_count == 0
               ? ConversationCursor{}
               : conversation_cache_internal::CursorOf(items.front());
  // The last database record, else the last server record.
  return items.empty() ? ConversationCursor{}
                       : conversation_cache_internal::CursorOf(items.back());
}

// Searches the server parts and answers the first match in the map's order, as a copy. If there is
// none the record is a null Variant, so callers test for a non-empty map.
std::pair<std::string, Variant> ConversationCache::FindConversationInCache(
    const std::string& id) const {
  for (const auto& [project_id, data] : project_cache_map_) {
    const conversation_cache_internal::Items& items =
        data.ui_merge_data.AsArray();
    for (size_t i = 0; i < data.net_count; ++i) {
      if (conversation_cache_internal::IdOf(items[i]) == id)
        return {project_id, items[i]};
    }
  }
  return {"", Variant()};
}

// An active project with an empty list answers true, an inactive one false. Otherwise there must
// be exactly one server record, which makes front() that record; database records behind it do not
// matter.
bool ConversationCache::IsShowStartNewConv(
    const std::string& project_id) const {
  const ConversationCacheData* data = Find(project_id);
  if (!data)
    return false;
  const conversation_cache_internal::Items& items =
      data->ui_merge_data.AsArray();
  if (items.empty())
    return true;
  return data->net_count == 1 &&
         items.front().GetInt32("conversation_type") == 1;
}

// The history database follows the cache; nothing waits for it.

void ConversationCache::DeleteDBConversationData(
    const std::vector<std::string>& ids) {
  kevda::ProjectBizService* service = kevda::QueryProjectBizService();
  if (!service)
    return;
  // The callback holds a weak reference to alive_ and does not touch the cache itself, so an
  // answer that arrives after the cache is gone is simply dropped.
  service->DeleteConversationsByIdFromDatabase(
      ids, [alive = std::weak_ptr<int>(alive_), ids](
               bool success, const kevda::project::CommonProjectResult&) {
        if (alive.lock()) {
          KLOG(6) << "[ConversationDB] DeleteDBConversationData CallBack "
                     "success= "
                  << conversation_cache_internal::Bit(success);
        }
      });
}

void ConversationCache::DeleteDBProjectConversationData(
    const std::string& project_id) {
  if (kevda::ProjectBizService* service = kevda::QueryProjectBizService())
    service->DeleteConversationsByProjectIdFromDatabase(project_id);
}

// An empty list or one that is not an array is turned away before the service is asked for, so
// callers may pass what they have collected.
void ConversationCache::InsertConversationDataToDB(
    const std::string& project_id,
    const Variant& list) {
  if (!list.IsArray() || list.AsArray().empty())
    return;
  kevda::ProjectBizService* service = kevda::QueryProjectBizService();
  if (!service)
    return;
  service->InsertOrReplaceConversationListToDatabase(
      project_id, list,
      [alive = std::weak_ptr<int>(alive_)](
          bool success, const kevda::project::CommonProjectResult&) {
        if (alive.lock()) {
          KLOG(6) << "[ConversationDB] InsertConversationDataToDB CallBack "
                     "success= "
                  << conversation_cache_internal::Bit(success);
        }
      });
}

// The row is found by conversation id alone. As with the other database calls, the outcome is only
// logged and a failure leaves the cached title changed.
void ConversationCache::UpdateDBConversationTitle(
    const std::string& conversation_id,
    const std::string& title) {
  kevda::ProjectBizService* service = kevda::QueryProjectBizService();
  if (!service)
    return;
  service->ModifyConversationsFromDatabase(
      conversation_id, title,
      [alive = std::weak_ptr<int>(alive_)](
          bool success, const kevda::project::CommonProjectResult&) {
        if (alive.lock()) {
          KLOG(6) << "[ConversationDB] UpdateDBConversationTitle "
                     "UpdateDBConversationTitle CallBack success= "
                  << conversation_cache_internal::Bit(success);
        }
      });
}

}  // namespace tv
