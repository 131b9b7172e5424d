/*
 * vomrex: the real-time audio/video library's flat C interface.
 *
 * Everything the library exchanges with its callers is a counted variant
 * (vomrex_variant_t): a number, a bool, a text, a byte buffer, a media frame,
 * a dictionary (its keys keep their insertion order) or an array. Settings,
 * events and property values are dictionaries of such variants.
 *
 * References. Every function that returns a vomrex_variant_t* (an alloc, a
 * copy, vomrex_get_property, vomrex_variant_dict_get, vomrex_variant_dict_at,
 * vomrex_variant_array_index) hands the caller one reference, which the
 * caller gives back with vomrex_variant_unref. Functions that take a variant
 * as an argument never take over the caller's reference: a container that
 * stores it (dict_set, array_append) adds a reference of its own, and the
 * property functions store a copy. The reference counts are atomic, so
 * references may be taken and dropped on any thread; the content of one
 * variant must be changed by one thread at a time.
 *
 * Media frames (vomrex_media_frame_t) are counted the same way with
 * vomrex_media_frame_ref and vomrex_media_frame_unref. The exceptions to the
 * rule above are stated where they apply: vomrex_variant_media_frame_alloc and
 * vomrex_variant_set_media_frame take over the caller's frame reference.
 *
 * Results. Functions returning int32_t give VOMREX_OK (0) on success and one
 * of the negative VOMREX_ERR_* codes below otherwise.
 *
 * Texts are UTF-8 and NUL-terminated. No function keeps a pointer to a text
 * argument after it returns.
 */
#ifndef VOMREX_VOMREX_H_
#define VOMREX_VOMREX_H_

#include <stddef.h>
#include <stdint.h>

#if defined(VOMREX_BUILDING_LIBRARY)
#define VOMREX_API __attribute__((visibility("default")))
#else
#define VOMREX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results ----------------------------------------------------------- */

#define VOMREX_OK 0
/* A message could not be passed on at once and is dropped; the caller loses
 * nothing it relies on (callers count it as no failure). */
#define VOMREX_ERR_MESSAGE_DROPPED (-100)
/* A null argument, an empty name, an unknown device class or type letter. */
#define VOMREX_ERR_INVALID_ARGUMENT (-101)
/* The value's type (or a key or type inside a dictionary) is not the one the
 * property, or the operation, takes. */
#define VOMREX_ERR_TYPE_MISMATCH (-102)
/* vomrex_add_stream or vomrex_add_device: it exists already (callers count
 * this as success). */
#define VOMREX_ERR_EXISTS (-103)
/* The path is none of the library's property paths. */
#define VOMREX_ERR_UNKNOWN_PATH (-104)
/* The path is known but does not take this operation (get, set, update,
 * execute). */
#define VOMREX_ERR_NOT_ALLOWED (-105)
/* vomrex_remove_stream or vomrex_remove_device: it is not there (callers
 * count this as success); a property of a stream or device that was never
 * added; a dictionary key or array index that is absent. */
#define VOMREX_ERR_NOT_FOUND (-106)
/* A stream or device name that one of its own property paths would not
 * reach: the stream "a.codec", whose "stream.a.codec.setting" is the codec
 * setting ("stream.%s.codec.setting") of the stream "a". Such a name is
 * refused when it is added; a path that two paths of the table read equally
 * well is refused when it is used. */
#define VOMREX_ERR_AMBIGUOUS_NAME (-107)
/* The call is declared but this build of the library does not carry it out
 * yet (a frame filter of a media type other than data frames), or has
 * nothing to carry it out with (a channel call without a transport). */
#define VOMREX_ERR_UNSUPPORTED (-108)
/* Inserting the value would make a container hold itself. */
#define VOMREX_ERR_CYCLE (-109)
/* The call needs an earlier step: vomrex_initialize before
 * vomrex_handle_event and vomrex_startup, vomrex_startup before joining a
 * channel. */
#define VOMREX_ERR_NOT_READY (-110)

/* ---- Types ------------------------------------------------------------- */

typedef struct vomrex_variant vomrex_variant_t;
typedef struct vomrex_media_frame vomrex_media_frame_t;
typedef struct vomrex_media_frame_mem vomrex_media_frame_mem_t;
typedef struct vomrex_opus_encoder vomrex_opus_encoder_t;

/* Type letters of vomrex_variant_get_type. */
#define VOMREX_TYPE_NONE '\0'       /* no variant (a null pointer) */
#define VOMREX_TYPE_VOID 'v'        /* cleared: no value, no type */
#define VOMREX_TYPE_DICT '{'        /* dictionary, keys in insertion order */
#define VOMREX_TYPE_ARRAY '['       /* array */
#define VOMREX_TYPE_STRING 'c'      /* UTF-8 text */
#define VOMREX_TYPE_INT32 'i'       /* int32_t */
#define VOMREX_TYPE_UINT32 'u'      /* uint32_t */
#define VOMREX_TYPE_UINT64 't'      /* uint64_t */
#define VOMREX_TYPE_BOOL 'b'        /* bool */
#define VOMREX_TYPE_FLOAT 'f'       /* float */
#define VOMREX_TYPE_BUFFER 'y'      /* bytes owned by the variant */
#define VOMREX_TYPE_MEDIA_FRAME 'm' /* one reference to a media frame */

/* Device classes of vomrex_add_device. */
#define VOMREX_DEVICE_CAMERA 1
#define VOMREX_DEVICE_MIC 5
#define VOMREX_DEVICE_SPEAKER 6
#define VOMREX_DEVICE_MEDIA_PLAYER 7
#define VOMREX_DEVICE_EXTERNAL 11

/* ---- Variants: references ---------------------------------------------- */

/* Adds one reference; returns v. A null v is returned as it is. */
VOMREX_API vomrex_variant_t* vomrex_variant_ref(vomrex_variant_t* v);
/* Drops one reference; the last one frees the variant, and a container then
 * drops its references to its elements. Null is ignored. */
VOMREX_API void vomrex_variant_unref(vomrex_variant_t* v);
/* How many variants of the process are alive (allocated and not yet freed),
 * whoever holds them. For tests: after a test that released everything it
 * made, and after vomrex_test_reset, this is 0. */
VOMREX_API int64_t vomrex_variant_live_count(void);

/* ---- Variants: allocation (each result holds one reference) ------------ */

VOMREX_API vomrex_variant_t* vomrex_variant_int32_alloc(int32_t value);
VOMREX_API vomrex_variant_t* vomrex_variant_uint32_alloc(uint32_t value);
VOMREX_API vomrex_variant_t* vomrex_variant_uint64_alloc(uint64_t value);
VOMREX_API vomrex_variant_t* vomrex_variant_bool_alloc(int value);
VOMREX_API vomrex_variant_t* vomrex_variant_float_alloc(float value);
/* A copy of the text; null for a null text. */
VOMREX_API vomrex_variant_t* vomrex_variant_string_alloc(const char* text);
/* A buffer that owns a copy of `size` bytes at `data`; null when data is null
 * and size is not 0. */
VOMREX_API vomrex_variant_t* vomrex_variant_buf_owned_alloc(const void* data,
                                                            uint32_t size);
/* A media-frame variant. Takes over the caller's reference to `frame` (also
 * when it fails, which it does only for a null frame). */
VOMREX_API vomrex_variant_t* vomrex_variant_media_frame_alloc(
    vomrex_media_frame_t* frame);
VOMREX_API vomrex_variant_t* vomrex_variant_dict_alloc(void);
VOMREX_API vomrex_variant_t* vomrex_variant_array_alloc(void);
/* A deep copy: containers are copied element by element, buffers and texts
 * byte by byte; a media frame is shared (one more frame reference). */
VOMREX_API vomrex_variant_t* vomrex_variant_copy(const vomrex_variant_t* v);

/* ---- Variants: type, typed reads and writes ---------------------------- */

/* One of the VOMREX_TYPE_* letters; VOMREX_TYPE_NONE for null. */
VOMREX_API char vomrex_variant_get_type(const vomrex_variant_t* v);

/* Numeric reads convert between the number types and bool (as a C cast
 * would; a float is cut toward zero); any other type, and null, read 0. */
VOMREX_API int32_t vomrex_variant_get_int32(const vomrex_variant_t* v);
VOMREX_API uint32_t vomrex_variant_get_uint32(const vomrex_variant_t* v);
VOMREX_API uint64_t vomrex_variant_get_uint64(const vomrex_variant_t* v);
VOMREX_API float vomrex_variant_get_float(const vomrex_variant_t* v);
/* A number: not 0. A text, buffer, dictionary or array: not empty. A media
 * frame: 1. Void and null: 0. */
VOMREX_API int vomrex_variant_get_bool(const vomrex_variant_t* v);
/* The text of a string variant, valid until the variant is changed or freed;
 * null for every other type. */
VOMREX_API const char* vomrex_variant_get_string(const vomrex_variant_t* v);
/* The bytes of a buffer or the text of a string, valid until the variant is
 * changed or freed; null for other types. */
VOMREX_API const void* vomrex_variant_get_buf(const vomrex_variant_t* v);
/* Bytes of a buffer or text, elements of a dictionary or array; 0 otherwise. */
VOMREX_API uint32_t vomrex_variant_get_size(const vomrex_variant_t* v);
/* The frame of a media-frame variant with one new frame reference for the
 * caller (vomrex_media_frame_unref); null for other types. */
VOMREX_API vomrex_media_frame_t* vomrex_variant_get_media_frame(
    const vomrex_variant_t* v);

/* Typed writes change the variant in place to the given type and value,
 * whatever it held before (a container's elements are released). Whoever
 * else holds a reference to it, a dictionary holding it as an element
 * included, sees the new value. VOMREX_ERR_INVALID_ARGUMENT for a null v. */
VOMREX_API int32_t vomrex_variant_set_int32(vomrex_variant_t* v, int32_t value);
VOMREX_API int32_t vomrex_variant_set_uint32(vomrex_variant_t* v,
                                             uint32_t value);
VOMREX_API int32_t vomrex_variant_set_uint64(vomrex_variant_t* v,
                                             uint64_t value);
VOMREX_API int32_t vomrex_variant_set_bool(vomrex_variant_t* v, int value);
VOMREX_API int32_t vomrex_variant_set_float(vomrex_variant_t* v, float value);
/* A null text is refused. */
VOMREX_API int32_t vomrex_variant_set_string(vomrex_variant_t* v,
                                             const char* text);
/* Copies the bytes; a null data with a size is refused. */
VOMREX_API int32_t vomrex_variant_set_buf(vomrex_variant_t* v,
                                          const void* data,
                                          uint32_t size);
/* Takes over the caller's reference to `frame` in every case. */
VOMREX_API int32_t vomrex_variant_set_media_frame(vomrex_variant_t* v,
                                                  vomrex_media_frame_t* frame);

/* Changes the type in place. Between the number types and bool the value is
 * converted as by the typed reads; to any other type, or from one, the
 * variant becomes the new type's empty value (0, "", no bytes, no elements);
 * VOMREX_TYPE_VOID clears it. The same type changes nothing. A media frame
 * cannot be made out of nothing: VOMREX_TYPE_MEDIA_FRAME and NONE are
 * refused with VOMREX_ERR_INVALID_ARGUMENT, as is an unknown letter. */
VOMREX_API int32_t vomrex_variant_change_type(vomrex_variant_t* v, char type);
/* Makes the variant void: no value, type VOMREX_TYPE_VOID. */
VOMREX_API int32_t vomrex_variant_clear(vomrex_variant_t* v);
/* Adds src's content to dst:
 *   void dst          becomes a deep copy of src (any type);
 *   dict + dict       src's entries, copied, in src's order; a key dst has
 *                     already takes src's value in its old place;
 *   array + array     src's elements, copied, appended;
 *   string + string,  text or bytes appended;
 *   buffer + buffer
 *   a number, bool or frame + the same type: dst takes src's value.
 * Other pairs: VOMREX_ERR_TYPE_MISMATCH, dst unchanged. src may be dst. */
VOMREX_API int32_t vomrex_variant_concat(vomrex_variant_t* dst,
                                         const vomrex_variant_t* src);
/* A total order: <0, 0 or >0. Null sorts first, then by type letter, then by
 * value: numbers and bools numerically (a NaN after every number), texts
 * and buffers bytewise, arrays element by element, dictionaries as their
 * entries sorted by key (so two dictionaries with the same entries in
 * another order are equal), frames by identity. */
VOMREX_API int vomrex_variant_compare(const vomrex_variant_t* a,
                                      const vomrex_variant_t* b);

/* ---- Variants: dictionaries and arrays --------------------------------- */

/* The dictionary's own element for `key` with one new reference: writes
 * through it show in the dictionary. Null when d is no dictionary or the key
 * is absent. */
VOMREX_API vomrex_variant_t* vomrex_variant_dict_get(const vomrex_variant_t* d,
                                                     const char* key);
/* Stores `value` under `key` (the dictionary takes a reference of its own; the
 * caller keeps its own). An existing key keeps its place in the order. */
VOMREX_API int32_t vomrex_variant_dict_set(vomrex_variant_t* d,
                                           const char* key,
                                           vomrex_variant_t* value);
/* VOMREX_ERR_NOT_FOUND for an absent key. */
VOMREX_API int32_t vomrex_variant_dict_remove(vomrex_variant_t* d,
                                              const char* key);
/* The entry at `index` in insertion order: its value with one new reference,
 * its key through *key (valid while the entry stays) when key is not null.
 * Null past the end. */
VOMREX_API vomrex_variant_t* vomrex_variant_dict_at(const vomrex_variant_t* d,
                                                    uint32_t index,
                                                    const char** key);
/* Appends `value` (the array takes a reference of its own). */
VOMREX_API int32_t vomrex_variant_array_append(vomrex_variant_t* a,
                                               vomrex_variant_t* value);
/* The array's own element at `index` with one new reference; null past the
 * end or for a non-array. */
VOMREX_API vomrex_variant_t* vomrex_variant_array_index(
    const vomrex_variant_t* a,
    uint32_t index);

/* ---- Variants: text dumps ---------------------------------------------- */

/* A one-line text form for logs, e.g. {"type": 1, "volume": 35u,
 * "source": "mic", "list": ["a"], "ok": true}: int32 plain, uint32 with a
 * "u", uint64 with a "t", floats with an "f", texts quoted with JSON escapes,
 * buffers as <buffer N bytes>, frames as <media-frame>, void as null. The
 * caller frees the result with vomrex_string_free; "nullptr" for null. */
VOMREX_API char* vomrex_variant_dump_standard(const vomrex_variant_t* v);
/* The same with one entry or element per line, indented by two spaces. */
VOMREX_API char* vomrex_variant_dump_pretty(const vomrex_variant_t* v);
VOMREX_API void vomrex_string_free(char* text);

/* ---- Media frames ------------------------------------------------------ */

/* A data frame carrying `buffer` (a buffer variant; the frame takes a
 * reference of its own, the caller keeps its own). One frame reference for
 * the caller; null when buffer is no buffer. */
VOMREX_API vomrex_media_frame_t* vomrex_data_frame_attach(
    vomrex_variant_t* buffer);
/* The buffer a data frame carries, borrowed: valid while the frame lives;
 * null for a null frame. */
VOMREX_API vomrex_variant_t* vomrex_data_frame_get_variant(
    vomrex_media_frame_t* frame);
VOMREX_API vomrex_media_frame_t* vomrex_media_frame_ref(
    vomrex_media_frame_t* frame);
VOMREX_API void vomrex_media_frame_unref(vomrex_media_frame_t* frame);
/* A mapping record for vomrex_media_frame_map. */
VOMREX_API vomrex_media_frame_mem_t* vomrex_media_frame_mem_alloc(void);
/* Maps the frame's memory into `mem` (flags: 1 read). The frame takes over
 * `mem` in every case: it is freed by vomrex_media_frame_unmap, by a failed
 * map, or with the frame. Plane 0 of a data frame is its buffer. */
VOMREX_API int32_t vomrex_media_frame_map(vomrex_media_frame_t* frame,
                                          vomrex_media_frame_mem_t* mem,
                                          int32_t flags);
VOMREX_API void* vomrex_media_frame_mem_get_data(vomrex_media_frame_mem_t* mem,
                                                 int32_t plane);
VOMREX_API int32_t
vomrex_media_frame_mem_get_stride(vomrex_media_frame_mem_t* mem, int32_t plane);
/* Ends the mapping and frees its record. */
VOMREX_API int32_t vomrex_media_frame_unmap(vomrex_media_frame_t* frame,
                                            int32_t flags);

/* ---- Properties -------------------------------------------------------- */

/* Property paths are dotted lower-case words, some with one name in them:
 * "stream.<stream>.enabled", "device.media-player.<player>.setting". A name
 * is whatever lies between the path's known prefix and its last segment and
 * may itself contain dots ("device.camera.USB2.0 Camera.preview"); where two
 * paths could read one path, the one that knows more of it wins
 * ("stream.a.codec.setting" is the codec setting of "a"). Each path has one
 * value type and takes some of get, set, update and execute; a dictionary
 * value takes only its path's keys, each with its type. The paths of a
 * stream or of an external or media-player device need that stream or
 * device to be added first (VOMREX_ERR_NOT_FOUND otherwise), and are
 * dropped when it is removed. A path whose value is a list of names
 * ("stream.<stream>.input") also takes one name alone, kept as the list of
 * it.
 *
 * Cameras: "device.camera" lists them, the machine's V4L2 cameras by their
 * card names and the test-pattern cameras that the join's settings file
 * ("tolvik-config", key "test-cameras") lists; "device.camera.<camera>.
 * sub-type" is 2 for one that faces the front, 1 otherwise. A camera's
 * "preview" and "setting" answer VOMREX_ERR_NOT_FOUND for a camera that is
 * not there, and the setting VOMREX_ERR_INVALID_ARGUMENT for a width or
 * height outside 16 to 3840 × 2160 or a rate outside 1 to 60. Device events
 * of class 1: "added" (state 1) and "removed" as cameras come and go,
 * "updated" with state 2 when a preview starts capturing and 1 when it
 * stops. A video send stream (type 2) sends its input camera's pictures
 * while the camera's preview runs (PROTOCOL.md, "Video").
 *
 * The library stores and checks the values; of what a path does beyond that,
 * this build carries out the control leg's part (stream announcements, data
 * frames of reliable "raw " streams through an external device, a channel's
 * reconnect); the devices and the media leg are not wired to paths yet. */

/* A copy of the path's value, one reference for the caller; null when the
 * path is unknown, ambiguous, takes no get, or holds no value yet. */
VOMREX_API vomrex_variant_t* vomrex_get_property(const char* path);
/* Replaces the path's value with a copy of `value` (the caller keeps its
 * variant). */
VOMREX_API int32_t vomrex_set_property(const char* path,
                                       const vomrex_variant_t* value);
/* Merges a dictionary into the path's dictionary value: only the keys given
 * change, the others stay. */
VOMREX_API int32_t vomrex_update_property(const char* path,
                                          const vomrex_variant_t* value);
/* Runs the path's command with `value` (pause, flush, ...). */
VOMREX_API int32_t vomrex_execute(const char* path,
                                  const vomrex_variant_t* value);

/* ---- Streams and devices ----------------------------------------------- */

/* Adds the stream `id` of the session `session` with its settings (a
 * dictionary, copied; null for none). VOMREX_ERR_EXISTS when a stream of
 * that id exists in any session; VOMREX_ERR_AMBIGUOUS_NAME for an id that
 * would make a stream path ambiguous. */
VOMREX_API int32_t vomrex_add_stream(const char* session,
                                     const char* id,
                                     const vomrex_variant_t* settings);
/* VOMREX_ERR_NOT_FOUND when the session has no stream of that id. */
VOMREX_API int32_t vomrex_remove_stream(const char* session, const char* id);
/* Adds a device of a class (VOMREX_DEVICE_*) by name, as vomrex_add_stream
 * does a stream; names are per class. */
VOMREX_API int32_t vomrex_add_device(int32_t device_class,
                                     const char* name,
                                     const vomrex_variant_t* settings);
VOMREX_API int32_t vomrex_remove_device(int32_t device_class, const char* name);

/* ---- Engine ------------------------------------------------------------ */

/* An event callback registered with vomrex_handle_event. */
typedef void (*vomrex_event_callback_t)(void* user_data,
                                        vomrex_variant_t* event);
/* Runs every event: it must call callback(user_data, event) and return 0.
 * The event's reference stays with the library. */
typedef int32_t (*vomrex_fire_event_handler_t)(vomrex_event_callback_t callback,
                                               vomrex_variant_t* event,
                                               void* user_data);
/* A frame filter: called for every data frame the stream of its path
 * receives, before the stream's devices get the frame; `reserved` is null.
 * It returns 0 (another answer is logged once and changes nothing).
 *
 * Threads: all filters run on one library thread of their own, never on a
 * caller's thread nor on the network thread, one call at a time, the frames
 * in the order they arrived, each through its path's filters in the order
 * they were added. A slow filter holds up the frames behind it (of every
 * path), never the connection; the queue in front of that thread is
 * bounded, and frames past the bound are dropped (and logged).
 *
 * References: by convention the filter takes one reference on the frame
 * (vomrex_media_frame_ref) before it returns. The frame is made for that one
 * call, and the library gives that reference back after the call itself,
 * but only when the call left the frame with more references than it had:
 * a filter that takes none loses nothing, and nothing leaks either way. A
 * filter that keeps the frame past its call (or hands it to another thread)
 * takes a second reference for that and gives it back itself when done. */
typedef int32_t (*vomrex_filter_callback_t)(vomrex_media_frame_t* frame,
                                            void* reserved,
                                            void* user_data);

/* Events. Everything the library reports (its channel, streams, devices,
 * network and transport) is an event: a dictionary of one of five
 * categories, "event.channel", "event.stream", "event.device",
 * "event.exception" and "event.custom". Events are handed out on the
 * library's one event thread, never on a caller's thread, one at a time and
 * in the order they were raised: the event thread calls the fire-event
 * handler with the category's callback, or the callback itself while no
 * fire-event handler is installed. An event of a category without a
 * callback is dropped. The event is valid for the duration of the call; a
 * callback that keeps it takes a reference of its own. */

/* Starts the event thread (again, after vomrex_shutdown ended it); later
 * calls do nothing. Always VOMREX_OK. */
VOMREX_API int32_t vomrex_initialize(void);
/* Installs the handler every event is handed out through (replacing an
 * earlier one). VOMREX_ERR_INVALID_ARGUMENT for null. */
VOMREX_API int32_t
vomrex_set_fire_event_handler(vomrex_fire_event_handler_t handler);
/* Starts the library with the start dictionary (the caller keeps it), which
 * the library keeps a copy of. Keys it reads: "mode", "appdata-path",
 * "log-path" (then readable as "logger.log-path"), "product-id" (strings)
 * and "audio-profile" (int32, then readable as "preference.audio.profile");
 * one of them of another type is VOMREX_ERR_TYPE_MISMATCH, other keys are
 * kept as they are. VOMREX_ERR_NOT_READY before vomrex_initialize,
 * VOMREX_ERR_EXISTS when started already. */
VOMREX_API int32_t vomrex_startup(const vomrex_variant_t* settings);
/* Stops what vomrex_startup started, for the caller's own stop: ends the
 * transport and with it every channel (nothing is sent to leave them), every
 * media session and the sound devices (when it returns, nothing tries to
 * reach the sound server any more: an attempt already due is cancelled and
 * the devices' thread has ended), drops the events not handed out yet
 * (waiting for the one being handed out, unless it is called from inside
 * that callback), the start, the joins, the filters (no call of one runs or
 * starts afterwards) and every stored property value, stream and device;
 * the log leaves the file the start named, and the event thread and the
 * filters' thread end (unless it is called from inside a callback of that
 * thread, which then stays). The event callbacks and the fire-event handler
 * stay, so that vomrex_startup may start the library again at once; the
 * next event starts an event thread again. Not at the same time as
 * vomrex_startup on another thread. Before vomrex_startup, and again, it drops
 * what there is and starts nothing. Always VOMREX_OK. */
VOMREX_API int32_t vomrex_shutdown(void);
/* Registers `callback` for "event.channel", "event.stream", "event.device",
 * "event.exception" or "event.custom" (replacing an earlier one of that
 * category). VOMREX_ERR_UNKNOWN_PATH for another path, VOMREX_ERR_NOT_READY
 * before vomrex_initialize. The library keeps `user_data` for as long as the
 * callback stays registered. */
VOMREX_API int32_t vomrex_handle_event(const char* path,
                                       vomrex_event_callback_t callback,
                                       void* user_data);

/* Channels. vomrex_join_channel takes the join dictionary (the caller keeps
 * it): "role", "tolvik-config" (strings), "appid", "relation_id" (uint32),
 * "identifier" (uint64), "auth_info" {"auth_bits" int32, "auth_buffer"
 * buffer}, "auth_type" (int32), "sso" {"vosket-url", "vosket-anycast"
 * (strings)}, "backend", "default" (int32), "speaker-less" (bool); a key the
 * library reads that has another type is VOMREX_ERR_TYPE_MISMATCH. The
 * library records the parameters of the last join of each channel (they are
 * used again when it reconnects) and hands the join to its transport, whose
 * answer is the result: 0 when the transport has taken the join on. What
 * follows comes as events: the channel event "updated" with state 2 when
 * connected, "network.fatal-error" when refused (see PROTOCOL.md).
 * VOMREX_ERR_NOT_READY before vomrex_startup. */
VOMREX_API int32_t vomrex_join_channel(const char* channel,
                                       const vomrex_variant_t* parameters);
/* Leaves a joined channel; VOMREX_ERR_NOT_FOUND when it was not joined. */
VOMREX_API int32_t vomrex_leave_channel(const char* channel);

/* ---- Filters ----------------------------------------------------------- */

/* Adds the filter `name` to the path "channel.<channel>.<stream>.filters",
 * where <channel> is one the caller asked to join (vomrex_join_channel) and
 * <stream> one of its streams, the caller's or the server's (it need not be
 * there yet). Names may hold dots: the path is read with the joined
 * channels, never split at its dots. `user_data` is handed to every call.
 * Settings (a dictionary, read and not kept; null for the defaults):
 * "media-type" int32, 3 for data frames (another type is
 * VOMREX_ERR_UNSUPPORTED), "realloc-frame" bool (each call gets a frame of
 * its own either way).
 * Results: VOMREX_ERR_INVALID_ARGUMENT for a null or empty path or name or a
 * null callback; VOMREX_ERR_UNKNOWN_PATH for a path not of that form;
 * VOMREX_ERR_NOT_FOUND when no joined channel begins it;
 * VOMREX_ERR_AMBIGUOUS_NAME when two joined channels would read it;
 * VOMREX_ERR_TYPE_MISMATCH for settings that are no dictionary or hold a
 * key of another type; VOMREX_ERR_EXISTS for a name the path has already. */
VOMREX_API int32_t vomrex_add_custom_filter(const char* path,
                                            const char* name,
                                            vomrex_filter_callback_t callback,
                                            void* user_data,
                                            const vomrex_variant_t* settings);
/* Removes a filter: VOMREX_ERR_NOT_FOUND when the path has none of that
 * name. Once it has returned, no call of that filter runs or starts, so its
 * user data may go. Called from inside a filter it does not wait: the call
 * under way is the last one. */
VOMREX_API int32_t vomrex_remove_filter(const char* path, const char* name);

/* ---- Opus --------------------------------------------------------------- */

/* An encoder of `channels` (1 or 2) at `sample_rate` (a rate Opus takes:
 * 8000, 12000, 16000, 24000 or 48000) and `bitrate` bits a second (1 or
 * more); `reserved` is 0. Null for anything else. */
VOMREX_API vomrex_opus_encoder_t* vomrex_opus_encoder_open(int32_t sample_rate,
                                                           int32_t channels,
                                                           uint32_t bitrate,
                                                           int32_t reserved);
/* Encodes `pcm_size` bytes of 16-bit PCM into `out` (capacity `out_capacity`
 * bytes) and writes the encoded size to *out_size; 0 on success. */
VOMREX_API int32_t vomrex_opus_encode(vomrex_opus_encoder_t* encoder,
                                      const void* pcm,
                                      uint32_t pcm_size,
                                      void* out,
                                      uint32_t out_capacity,
                                      uint32_t* out_size);
VOMREX_API void vomrex_opus_encoder_close(vomrex_opus_encoder_t* encoder);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VOMREX_VOMREX_H_ */
