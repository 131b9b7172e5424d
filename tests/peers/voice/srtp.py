"""SRTP and SRTCP with AES_CM_128_HMAC_SHA1_80 (RFC 3711), for the test voice
service and its tests.

AES-128 comes from the system's libcrypto through ctypes, used only as the
block cipher (ECB over counter blocks): the counter mode, the key derivation,
the packet index, the replay window and the SRTCP trailer are written here,
so that the peer does not share a fault with the SRTP library of the client
it tests. HMAC-SHA1 is the standard library's.

One `Context` is one direction of one session: the master key and salt its
sender gave, and a crypto state per SSRC (rollover counter, highest sequence
number, replay windows, SRTCP index), as RFC 3711 keeps them.
"""

import ctypes
import functools
import hashlib
import hmac
import struct
import threading

KEY_LEN = 16
SALT_LEN = 14
AUTH_KEY_LEN = 20
TAG_LEN = 10
REPLAY_WINDOW = 64
SRTCP_TRAILER = 4 + TAG_LEN

# Key derivation labels (RFC 3711 4.3.1 and 4.3.2).
LABEL_RTP_ENCRYPTION = 0x00
LABEL_RTP_AUTH = 0x01
LABEL_RTP_SALT = 0x02
LABEL_RTCP_ENCRYPTION = 0x03
LABEL_RTCP_AUTH = 0x04
LABEL_RTCP_SALT = 0x05


def _load_crypto():
    for name in ("libcrypto.so.3", "libcrypto.so"):
        try:
            return ctypes.CDLL(name)
        except OSError:
            continue
    raise OSError("libcrypto (OpenSSL 3) is not installed")


_crypto = _load_crypto()
_crypto.EVP_CIPHER_CTX_new.restype = ctypes.c_void_p
_crypto.EVP_CIPHER_CTX_free.argtypes = [ctypes.c_void_p]
_crypto.EVP_aes_128_ecb.restype = ctypes.c_void_p
_crypto.EVP_EncryptInit_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p,
                                       ctypes.c_void_p, ctypes.c_char_p,
                                       ctypes.c_char_p]
_crypto.EVP_CIPHER_CTX_set_padding.argtypes = [ctypes.c_void_p, ctypes.c_int]
_crypto.EVP_EncryptUpdate.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                      ctypes.POINTER(ctypes.c_int),
                                      ctypes.c_char_p, ctypes.c_int]


class SrtpError(Exception):
    """A packet that is dropped; `reason` is what the record counts it as."""

    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


class Aes128:
    """AES-128 encryption of whole blocks (ECB, no padding)."""

    def __init__(self, key):
        if len(key) != KEY_LEN:
            raise ValueError("AES-128 takes a 16-byte key")
        self._ctx = _crypto.EVP_CIPHER_CTX_new()
        if not self._ctx:
            raise MemoryError("EVP_CIPHER_CTX_new")
        if _crypto.EVP_EncryptInit_ex(self._ctx, _crypto.EVP_aes_128_ecb(),
                                      None, bytes(key), None) != 1:
            raise ValueError("EVP_EncryptInit_ex")
        _crypto.EVP_CIPHER_CTX_set_padding(self._ctx, 0)
        # One EVP context is not to be used by two threads at once.
        self._lock = threading.Lock()

    def __del__(self):
        ctx = getattr(self, "_ctx", None)
        if ctx:
            _crypto.EVP_CIPHER_CTX_free(ctx)

    def encrypt_blocks(self, data):
        if len(data) % 16:
            raise ValueError("whole blocks only")
        out = ctypes.create_string_buffer(len(data) + 16)
        n = ctypes.c_int(0)
        with self._lock:
            if _crypto.EVP_EncryptUpdate(self._ctx, out, ctypes.byref(n),
                                         bytes(data), len(data)) != 1:
                raise ValueError("EVP_EncryptUpdate")
        return out.raw[:n.value]


_BLOCK_MOD = 1 << 128


@functools.lru_cache(maxsize=64)
def _counter_runs(count):
    """For `count` 16-byte blocks: the number whose blocks are all 1, and
    the one whose blocks are 0, 1, ..., count - 1."""
    ones = ((1 << (128 * count)) - 1) // (_BLOCK_MOD - 1)
    return ones, (ones - count) // (_BLOCK_MOD - 1)


def counter_blocks(start, count):
    """The 16-byte big-endian blocks start, start+1, ... (mod 2^128), made
    as one number: a block at a time, they cost more than the packet's
    encryption."""
    if start + count > _BLOCK_MOD:
        first = _BLOCK_MOD - start
        return counter_blocks(start, first) + counter_blocks(0, count - first)
    ones, steps = _counter_runs(count)
    return (start * ones + steps).to_bytes(16 * count, "big")


def keystream(cipher, iv, length):
    """AES in counter mode (RFC 3711 4.1.1): the encryptions of IV, IV+1, ...
    (mod 2^128), cut to `length` bytes."""
    counters = counter_blocks(int.from_bytes(iv, "big"), (length + 15) // 16)
    return cipher.encrypt_blocks(counters)[:length]


def xor(data, stream):
    if not data:
        return b""
    n = len(data)
    return (int.from_bytes(data, "big") ^
            int.from_bytes(stream[:n], "big")).to_bytes(n, "big")


def derive(master_key, master_salt, label, length, index=0, kdr=0):
    """A session key from the master key (RFC 3711 4.3.1): key_id = label ||
    (index DIV kdr), XORed into the master salt, as the IV of AES-CM under
    the master key."""
    r = index // kdr if kdr else 0
    key_id = (label << 48) | r
    x = int.from_bytes(master_salt, "big") ^ key_id
    return keystream(Aes128(master_key), (x << 16).to_bytes(16, "big"),
                     length)


def _packet_iv(salt, ssrc, index):
    """IV = (k_s * 2^16) XOR (SSRC * 2^64) XOR (i * 2^16) (RFC 3711 4.1.1)."""
    value = (int.from_bytes(salt, "big") << 16) ^ (ssrc << 64) ^ (index << 16)
    return value.to_bytes(16, "big")


class ReplayWindow:
    """The highest index seen and a bit mask of the 64 below it."""

    def __init__(self):
        self.highest = None
        self.mask = 0

    def check(self, index):
        if self.highest is None or index > self.highest:
            return True
        delta = self.highest - index
        if delta >= REPLAY_WINDOW:
            return False
        return not (self.mask >> delta) & 1

    def add(self, index):
        if self.highest is None:
            self.highest, self.mask = index, 1
        elif index > self.highest:
            shift = index - self.highest
            self.mask = ((self.mask << shift) | 1) & ((1 << REPLAY_WINDOW) - 1)
            self.highest = index
        else:
            self.mask |= 1 << (self.highest - index)


class _SsrcState:
    def __init__(self):
        # Receiver (RFC 3711 3.3.1): highest sequence number and ROC.
        self.s_l = None
        self.roc = 0
        self.replay = ReplayWindow()
        # Sender.
        self.send_roc = 0
        self.send_last_seq = None
        self.srtcp_index = 0
        self.srtcp_replay = ReplayWindow()


def rtp_header_length(packet):
    if len(packet) < 12:
        raise SrtpError("short")
    cc = packet[0] & 0x0F
    length = 12 + 4 * cc
    if packet[0] & 0x10:
        if len(packet) < length + 4:
            raise SrtpError("short")
        words = struct.unpack_from(">H", packet, length + 2)[0]
        length += 4 + 4 * words
    if len(packet) < length:
        raise SrtpError("short")
    return length


class Context:
    """One direction: protect() on the sender's side, unprotect() on the
    receiver's; `master` is the 30 bytes given over the control leg."""

    def __init__(self, master):
        if len(master) != KEY_LEN + SALT_LEN:
            raise ValueError("an SRTP master key and salt are 30 bytes")
        key, salt = master[:KEY_LEN], master[KEY_LEN:]
        self.rtp_cipher = Aes128(derive(key, salt, LABEL_RTP_ENCRYPTION,
                                        KEY_LEN))
        self.rtp_auth = derive(key, salt, LABEL_RTP_AUTH, AUTH_KEY_LEN)
        self.rtp_salt = derive(key, salt, LABEL_RTP_SALT, SALT_LEN)
        self.rtcp_cipher = Aes128(derive(key, salt, LABEL_RTCP_ENCRYPTION,
                                         KEY_LEN))
        self.rtcp_auth = derive(key, salt, LABEL_RTCP_AUTH, AUTH_KEY_LEN)
        self.rtcp_salt = derive(key, salt, LABEL_RTCP_SALT, SALT_LEN)
        self._states = {}
        self._lock = threading.Lock()

    def _state(self, ssrc):
        state = self._states.get(ssrc)
        if state is None:
            state = self._states[ssrc] = _SsrcState()
        return state

    def _tag(self, key, data):
        return hmac.new(key, data, hashlib.sha1).digest()[:TAG_LEN]

    # RTP.

    def protect_rtp(self, packet):
        header_len = rtp_header_length(packet)
        seq = struct.unpack_from(">H", packet, 2)[0]
        ssrc = struct.unpack_from(">I", packet, 8)[0]
        with self._lock:
            state = self._state(ssrc)
            # The sender's ROC counts the wraps of its sequence number.
            if state.send_last_seq is not None and seq < state.send_last_seq \
                    and state.send_last_seq - seq > 0x8000:
                state.send_roc = (state.send_roc + 1) & 0xFFFFFFFF
            state.send_last_seq = seq
            roc = state.send_roc
        index = (roc << 16) | seq
        stream = keystream(self.rtp_cipher,
                           _packet_iv(self.rtp_salt, ssrc, index),
                           len(packet) - header_len)
        sealed = bytes(packet[:header_len]) + xor(packet[header_len:], stream)
        return sealed + self._tag(self.rtp_auth,
                                  sealed + struct.pack(">I", roc))

    def unprotect_rtp(self, packet):
        """The plain RTP packet and its 48-bit index, or SrtpError."""
        if len(packet) < 12 + TAG_LEN:
            raise SrtpError("short")
        body, tag = packet[:-TAG_LEN], packet[-TAG_LEN:]
        header_len = rtp_header_length(body)
        seq = struct.unpack_from(">H", body, 2)[0]
        ssrc = struct.unpack_from(">I", body, 8)[0]
        with self._lock:
            state = self._state(ssrc)
            if state.s_l is None:
                v = 0
            elif state.s_l < 0x8000:
                v = state.roc - 1 if seq - state.s_l > 0x8000 else state.roc
            else:
                v = state.roc + 1 if state.s_l - 0x8000 > seq else state.roc
            if v < 0:
                raise SrtpError("replay")
            index = (v << 16) | seq
            if not state.replay.check(index):
                raise SrtpError("replay")
            expected = self._tag(self.rtp_auth,
                                 body + struct.pack(">I", v & 0xFFFFFFFF))
            if not hmac.compare_digest(expected, tag):
                raise SrtpError("auth")
            # Only an authenticated packet moves the state.
            state.replay.add(index)
            if state.s_l is None or v > state.roc:
                state.roc, state.s_l = v, seq
            elif v == state.roc and seq > state.s_l:
                state.s_l = seq
        stream = keystream(self.rtp_cipher,
                           _packet_iv(self.rtp_salt, ssrc, index),
                           len(body) - header_len)
        return bytes(body[:header_len]) + xor(body[header_len:], stream), index

    # RTCP.

    def protect_rtcp(self, packet):
        """Encrypts all after the first 8 bytes, sets the E flag and the
        sender SSRC's next 31-bit SRTCP index."""
        if len(packet) < 8:
            raise SrtpError("short")
        ssrc = struct.unpack_from(">I", packet, 4)[0]
        with self._lock:
            state = self._state(ssrc)
            index = state.srtcp_index
            state.srtcp_index = (index + 1) & 0x7FFFFFFF
        stream = keystream(self.rtcp_cipher,
                           _packet_iv(self.rtcp_salt, ssrc, index),
                           len(packet) - 8)
        sealed = bytes(packet[:8]) + xor(packet[8:], stream) + \
            struct.pack(">I", 0x80000000 | index)
        return sealed + self._tag(self.rtcp_auth, sealed)

    def unprotect_rtcp(self, packet):
        """The plain compound packet and its SRTCP index, or SrtpError."""
        if len(packet) < 8 + SRTCP_TRAILER:
            raise SrtpError("short")
        body, tag = packet[:-TAG_LEN], packet[-TAG_LEN:]
        word = struct.unpack_from(">I", body, len(body) - 4)[0]
        encrypted, index = bool(word >> 31), word & 0x7FFFFFFF
        ssrc = struct.unpack_from(">I", body, 4)[0]
        if not hmac.compare_digest(self._tag(self.rtcp_auth, body), tag):
            raise SrtpError("auth")
        if not encrypted:
            # Our sessions always encrypt SRTCP; a clear one is not ours.
            raise SrtpError("unencrypted")
        with self._lock:
            state = self._state(ssrc)
            if not state.srtcp_replay.check(index):
                raise SrtpError("replay")
            state.srtcp_replay.add(index)
        content = body[:-4]
        stream = keystream(self.rtcp_cipher,
                           _packet_iv(self.rtcp_salt, ssrc, index),
                           len(content) - 8)
        return bytes(content[:8]) + xor(content[8:], stream), index
