// The middleware's calls of middleware/qvx.h over the recording middleware's state: each one
// recorded, checked for misuse, and answered as scripted or as the middleware would.
#include "tests/support/recording_middleware.h"
#include "tests/support/recording_state.h"

#include <cstdarg>
#include <cstring>

using namespace recording;
using namespace recording::internal;

extern "C" {

int32_t QVX_INIT(qvx_init_record* init) {
    return init_call("QVX_INIT", init);
}

int32_t QVX_STOP_RES(qvx_init_record* init) {
    return init_call("QVX_STOP_RES", init);
}

int32_t QVX_PURGE_RES(qvx_init_record* init) {
    return init_call("QVX_PURGE_RES", init);
}

int32_t QVX_SRCH_RD(const char* resource_name, int32_t zero, qvx_rd_record** rd_record) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_SRCH_RD", {number(resource_name), zero, number(rd_record)});
    st().calls[index].text = bounded_text(resource_name, qvx_name_size);
    if (resource_name != nullptr) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(resource_name);
        st().calls[index].bytes.assign(bytes, bytes + qvx_name_size);
    }
    int32_t r = scripted("QVX_SRCH_RD", nullptr);
    if (r == 0 && rd_record != nullptr) {
        *rd_record = &st().rd;
    }
    return finish(index, r);
}

int32_t QVX_LOCNIB_SEG(int32_t thirty_two, qvx_nib_segment** nib_segment) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_LOCNIB_SEG", {thirty_two, number(nib_segment)});
    int32_t r = scripted("QVX_LOCNIB_SEG", nullptr);
    if (r == 0 && nib_segment != nullptr) {
        *nib_segment = &st().nib;
    }
    return finish(index, r);
}

int32_t QVX_GETDSEG(qvx_node_data** node) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_GETDSEG", {number(node)});
    int32_t r = scripted("QVX_GETDSEG", nullptr);
    if (r == 0 && node != nullptr) {
        *node = st().node_data_withheld ? nullptr : &st().node;
    }
    return finish(index, r);
}

int32_t QVX_DELMSG(qvx_request_message** message, qvx_rd_record* rd_record, int32_t zero,
                   int32_t timeout) {
    lock held(st().mutex);
    state& s = st();
    size_t index = record(held, "QVX_DELMSG", {number(message), number(rd_record), zero, timeout});
    int32_t r = scripted("QVX_DELMSG", nullptr);
    if (r != 0) {
        return finish(index, r);
    }
    if (rd_record != &s.rd) {
        misuse("QVX_DELMSG: not the monitor's RD record");
    }
    mutex_semaphore& queue_lock = s.locks[s.rd.queue_semaphore];
    if (!queue_lock.held || queue_lock.holder != std::this_thread::get_id()) {
        misuse("QVX_DELMSG: queue semaphore not held");
    }
    if (!wait_until(held, timeout, [&] { return !s.queue.empty(); })) {
        return finish(index, timed_out);
    }
    queued_take next = s.queue.front();
    s.queue.pop_front();
    if (next.result == 0 && message != nullptr) {
        *message = next.message;
    }
    return finish(index, next.result);
}

int32_t QVX_FREEMAIN(void* message) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_FREEMAIN", {number(message)});
    auto* m = static_cast<qvx_request_message*>(message);
    if (!known_message(m)) {
        misuse("QVX_FREEMAIN: not a message of the queue");
    } else if (freed_already(m)) {
        misuse("QVX_FREEMAIN: message released twice");
    } else {
        st().freed.push_back(m);
    }
    return finish(index, scripted("QVX_FREEMAIN", nullptr));
}

int32_t QVX_REQ_SEM(void* semaphore, int32_t timeout) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_REQ_SEM", {number(semaphore), timeout});
    int32_t r = scripted("QVX_REQ_SEM", semaphore);
    if (r != 0) {
        return finish(index, r);
    }
    r = take(semaphore, timeout, held);
    return finish(index, r);
}

int32_t QVX_REL_SEM(void* semaphore) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_REL_SEM", {number(semaphore)});
    int32_t r = scripted("QVX_REL_SEM", semaphore);
    if (r == 0) {
        give(semaphore, "QVX_REL_SEM");
    }
    return finish(index, r);
}

int32_t QVX_CREATE_EVENT_SEM(void* semaphore) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_CREATE_EVENT_SEM", {number(semaphore)});
    int32_t r = scripted("QVX_CREATE_EVENT_SEM", semaphore);
    if (r == 0) {
        // A new event semaphore is not posted: a post made before its creation is lost.
        st().events[semaphore] = event_semaphore{true, false};
    }
    return finish(index, r);
}

int32_t QVX_RESET_EVENT_SEM(void* semaphore) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_RESET_EVENT_SEM", {number(semaphore)});
    int32_t r = scripted("QVX_RESET_EVENT_SEM", semaphore);
    if (r == 0) {
        event_used(semaphore, "QVX_RESET_EVENT_SEM").posted = false;
    }
    return finish(index, r);
}

int32_t QVX_POST_EVENT_SEM(void* semaphore) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_POST_EVENT_SEM", {number(semaphore)});
    int32_t r = scripted("QVX_POST_EVENT_SEM", semaphore);
    if (r == 0) {
        event_used(semaphore, "QVX_POST_EVENT_SEM").posted = true;
        st().changed.notify_all();
    }
    return finish(index, r);
}

int32_t QVX_WAIT_EVENT_SEM(void* semaphore, int32_t timeout) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_WAIT_EVENT_SEM", {number(semaphore), timeout});
    int32_t r = scripted("QVX_WAIT_EVENT_SEM", semaphore);
    if (r != 0) {
        return finish(index, r);
    }
    event_semaphore& e = event_used(semaphore, "QVX_WAIT_EVENT_SEM");
    if (!wait_until(held, timeout, [&] { return e.posted; })) {
        return finish(index, timed_out);
    }
    return finish(index, 0);
}

int32_t QVX_GETPID(int32_t* pid) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_GETPID", {number(pid)});
    int32_t r = scripted("QVX_GETPID", nullptr);
    if (r == 0 && pid != nullptr) {
        *pid = st().own_pid;
    }
    return finish(index, r);
}

int32_t QVX_SETPID(int32_t pid) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_SETPID", {pid});
    int32_t r = scripted("QVX_SETPID", nullptr);
    if (r == 0) {
        pid_set = pid;
    }
    return finish(index, r);
}

int32_t QVX_CLEANUP(void) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_CLEANUP", {});
    st().calls[index].pid = pid_set;
    return finish(index, scripted("QVX_CLEANUP", nullptr));
}

int32_t QVX_DELSDL(const char* resource_name) {
    lock held(st().mutex);
    size_t index = record(held, "QVX_DELSDL", {number(resource_name)});
    if (resource_name == nullptr) {
        misuse("QVX_DELSDL: no name");
    } else if (strnlen(resource_name, qvx_name_size) == qvx_name_size) {
        misuse("QVX_DELSDL: name without its NUL within 17 bytes");
    }
    st().calls[index].text = bounded_text(resource_name, qvx_name_size);
    if (resource_name != nullptr) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(resource_name);
        st().calls[index].bytes.assign(bytes, bytes + qvx_name_size);
    }
    return finish(index, scripted("QVX_DELSDL", nullptr));
}

int32_t logerror(int32_t first, ...) {
    lock held(st().mutex);
    state& s = st();
    log_record entry;
    entry.first = first;
    entry.thread = std::this_thread::get_id();
    std::vector<intptr_t> words{first};

    va_list ap;
    va_start(ap, first);
    entry.message = va_arg(ap, int32_t);
    entry.severity = va_arg(ap, int32_t);
    entry.reason = va_arg(ap, int32_t);
    const char* names[3];
    for (const char*& name : names) {
        name = va_arg(ap, const char*);
    }
    int32_t count = va_arg(ap, int32_t);
    words.insert(words.end(), {entry.message, entry.severity, entry.reason, number(names[0]),
                               number(names[1]), number(names[2]), count});
    for (const char* name : names) {
        if (name == nullptr) {
            misuse("logerror: a name missing");
        }
    }
    // A second or third name may be wider than a resource name (a message's second name).
    entry.name1 = bounded_text(names[0], 64);
    entry.name2 = bounded_text(names[1], 64);
    entry.name3 = bounded_text(names[2], 64);
    // The insert count says how many words follow: read no more than it names, and no insert
    // at all when it is out of the range that the monitor uses.
    if (count < 0 || count > 3) {
        misuse("logerror: insert count " + std::to_string(count));
    } else {
        for (int32_t i = 0; i < count; ++i) {
            int32_t type = va_arg(ap, int32_t);
            const char* text = va_arg(ap, const char*);
            words.insert(words.end(), {type, number(text)});
            if (type != qvx_insert_text) {
                misuse("logerror: insert type " + std::to_string(type));
            }
            entry.inserts.push_back(bounded_text(text, 256));
        }
    }
    va_end(ap);

    size_t index = record(held, "logerror", std::move(words));
    s.log.push_back(std::move(entry));
    return finish(index, scripted("logerror", nullptr));
}

int32_t sysack(qvx_request_message** message_reference, int32_t return_code) {
    lock held(st().mutex);
    state& s = st();
    ack_record ack;
    ack.return_code = return_code;
    ack.thread = std::this_thread::get_id();
    bool usable = false;
    if (message_reference == nullptr) {
        misuse("sysack: no message reference");
    } else {
        ack.message = *message_reference;
        if (!known_message(ack.message)) {
            misuse("sysack: not a message of the queue");
        } else if (freed_already(ack.message)) {
            misuse("sysack: message released already");
        } else {
            ack.requester_name =
                bounded_text(ack.message->requester_name, sizeof ack.message->requester_name);
            usable = true;
        }
    }
    size_t index = record(held, "sysack", {number(message_reference), return_code});
    ack.result = scripted("sysack", nullptr);
    if (s.sysack_overwrites && usable) {
        std::memset(ack.message, 0xEE, sizeof *ack.message);
    }
    if (ack.result == 0 && s.sysack_clears && message_reference != nullptr) {
        *message_reference = nullptr;
        ack.cleared = true;
    }
    s.acks.push_back(ack);
    return finish(index, ack.result);
}

} // extern "C"
