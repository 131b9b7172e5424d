/* The audio/video library's test hooks: in the test copy of the library
 * only (the vomrex_for_test target, vomrex-test/libvomrex.so beside the
 * libraries), never in
 * the shipped one. A program that calls them links vomrex_for_test, and its
 * libkevda.so then finds that copy in place of the shipped one. */
#ifndef VOMREX_VOMREX_TEST_HOOKS_H_
#define VOMREX_VOMREX_TEST_HOOKS_H_

#include "vomrex/vomrex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* vomrex_shutdown (which drops the test transport too), so that
 * vomrex_variant_live_count can be checked after a test and the next one can
 * start again; the log then writes every level. */
VOMREX_API void vomrex_test_reset(void);
/* Stores a value as the library itself would (a default microphone, a camera
 * list): checks the path and the value's type but not the path's operations,
 * so that get-only paths can be given values in tests. */
VOMREX_API int32_t vomrex_test_publish_property(const char* path,
                                                const vomrex_variant_t* value);
/* A copy of a path's stored value whatever operations it takes (set-only
 * paths included), one reference for the caller; null when it holds none. */
VOMREX_API vomrex_variant_t* vomrex_test_read_property(const char* path);

/* Raises a copy of `event` (any variant; the library's own events are
 * dictionaries) in a category of vomrex_handle_event, as the library
 * itself does: it is handed out on the event thread after every event
 * raised before it. VOMREX_ERR_UNKNOWN_PATH for another category,
 * VOMREX_ERR_NOT_READY before vomrex_initialize. */
VOMREX_API int32_t vomrex_test_raise_event(const char* category,
                                           const vomrex_variant_t* event);
/* Blocks until every event raised before the call has been handed out (its
 * callback returned) or dropped. VOMREX_ERR_NOT_ALLOWED on the event thread
 * (it would wait for itself), VOMREX_ERR_NOT_READY before
 * vomrex_initialize. */
VOMREX_API int32_t vomrex_test_flush_events(void);
/* Puts the test transport in place of the network (until vomrex_shutdown)
 * and sets how it answers `call`, "join" or "leave": with `result`, and,
 * when it is 0 or not, by raising the channel events of `channel_events` (an
 * array of event dictionaries, copied; null for none) in order before the
 * call returns. A call not set yet is answered 0 without events. */
VOMREX_API int32_t
vomrex_test_transport_answer(const char* call,
                             int32_t result,
                             const vomrex_variant_t* channel_events);
/* A copy of the parameters of the last join of `channel` that the library
 * recorded; null when there was none. */
VOMREX_API vomrex_variant_t* vomrex_test_join_parameters(const char* channel);
/* A copy of the start dictionary; null before vomrex_startup. */
VOMREX_API vomrex_variant_t* vomrex_test_startup_settings(void);
/* The next vomrex_startup answers `result` and starts nothing. */
VOMREX_API void vomrex_test_fail_startup(int32_t result);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VOMREX_VOMREX_TEST_HOOKS_H_ */
