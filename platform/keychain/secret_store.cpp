/*
 * Keeps passwords as items in the desktop's Secret Service through libsecret's blocking calls.
 * Each public operation except the plain code conversion creates a Deadline first and passes its
 * cancellable to every service call, so connecting, searching and the final read, store or delete
 * draw on one time budget. Reading, checking and removing go through find(), which connects and
 * searches, while storing connects and writes to the default collection directly. Failures run
 * through fail() or failWith(), and success clears the error text, so a negative result with an
 * empty error means that nothing was found.
 */
#include "platform/keychain/secret_store.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace qelk {

namespace {

// Every attribute is a string: the Secret Service stores nothing else, and decimal text keeps the
// whole u32 range of the four-character codes.
const SecretSchema kSchema = {
    "qelclient.GenericPassword",
    SECRET_SCHEMA_NONE,
    {
        {"creator", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"type", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"generic", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"port", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// unique_ptr skips its deleter for a null pointer, so a failed lookup can be wrapped in a GPtr and
// tested afterwards.
struct ObjectUnref {
    void operator()(void* p) const { g_object_unref(p); }
};
template <class T> using GPtr = std::unique_ptr<T, ObjectUnref>;

struct TableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Table = std::unique_ptr<GHashTable, TableUnref>;

// Owns the list nodes and one reference to each item in them. It is handed on by reference,
// because a copy would free the same nodes twice.
struct ItemList {
    GList* list = nullptr;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
};

// Every D-Bus call of one operation shares a deadline: a keyring that does not answer (a stopped
// daemon, a service still starting) would otherwise hold the caller, the main thread, for the
// bus's default of 25 s per call.
class Deadline {
public:
    // The watcher thread sleeps until the operation ends or kKeyringTimeout passes. The predicate
    // covers spurious wakeups and an operation that finishes before the wait begins. With 3000 ms
    // in all, a connection that takes 2000 ms leaves 1000 ms for the calls after it.
    Deadline() : m_watch([this] {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, kKeyringTimeout, [this] { return m_done; })) {
            g_cancellable_cancel(m_cancellable);
        }
    }) {}
    // The flag is set under the mutex so that the watcher cannot miss it between testing the
    // predicate and going to sleep. The join must come before the unref, since the watcher may
    // still be cancelling the object.
    ~Deadline() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        m_watch.join();
        g_object_unref(m_cancellable);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    GCancellable* get() const { return m_cancellable; }

private:
    GCancellable* m_cancellable = g_cancellable_new();
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    // Must stay the last member: members are initialised in order of declaration, and the thread
    // uses all the others as soon as it starts.
    std::thread m_watch;
};

// Returns false so that a caller can report and leave in one statement; a null error just drops
// the text.
bool fail(std::string* error, const std::string& text) {
    if (error) {
        *error = text;
    }
    return false;
}

// Takes ownership of err and frees it, so callers must not use it afterwards. The cancellable is
// cancelled by the watcher thread alone, which is why a cancelled call is reported as a timeout. A
// null err gives "unknown error".
bool failWith(std::string* error, const std::string& what, GError* err) {
    const bool late = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    const std::string text = what + ": " +
                             (late                   ? std::string("the keyring did not answer in time")
                              : err && err->message ? std::string(err->message)
                                                     : std::string("unknown error"));
    if (err) {
        g_error_free(err);
    }
    return fail(error, text);
}

// Keys are string literals and are not freed; values are copies that the table releases with
// g_free. An unset or empty field is left out rather than stored as empty text, so a search does
// not filter on it. A port of 8080 becomes the text "8080".
Table attributeTable(const ItemAttributes& a, const std::string& account, bool withGeneric) {
    Table table(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
    auto put = [&](const char* key, const std::string& value) {
        g_hash_table_insert(table.get(), const_cast<char*>(key), g_strdup(value.c_str()));
    };
    if (a.creator) put("creator", std::to_string(*a.creator));
    if (a.type) put("type", std::to_string(*a.type));
    if (!a.service.empty()) put("service", a.service);
    if (!account.empty()) put("account", account);
    if (withGeneric && a.generic) put("generic", *a.generic);
    if (a.port) put("port", std::to_string(*a.port));
    return table;
}

// Asking for the session here makes its negotiation part of this call, under the deadline, instead
// of leaving it to the first transfer of a secret.
GPtr<SecretService> connect(std::string* error, GCancellable* deadline) {
    GError* err = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline, &err);
    if (!service) {
        failWith(error, "the Secret Service is not available", err);
    }
    return GPtr<SecretService>(service);
}

// The items found by the search attributes, without unlocking anything (an unlock could prompt,
// and a prompt without a display blocks for ever).
bool search(SecretService* service, const ItemAttributes& a, const std::string& account, ItemList& out,
            std::string* error, GCancellable* deadline) {
    Table table = attributeTable(a, account, false);
    GError* err = nullptr;
    // SECRET_SEARCH_ALL returns every match instead of just the first. Secrets are not loaded by
    // this search, so readItem() fetches them itself.
    out.list = secret_service_search_sync(service, &kSchema, table.get(), SECRET_SEARCH_ALL, deadline, &err);
    if (err) {
        return failWith(error, "the keyring search failed", err);
    }
    // With port 143 and portlessMatches, the first search yields the items stored with "143". The
    // second also finds those with "993" and those without a port, and only the last kind is
    // added.
    if (!a.port || !a.portlessMatches) {
        return true;
    }
    // The items without a port: a search without the attribute finds every port's, so those
    // that carry one are dropped.
    ItemAttributes anyPort = a;
    anyPort.port.reset();
    Table wide = attributeTable(anyPort, account, false);
    GList* more = secret_service_search_sync(service, &kSchema, wide.get(), SECRET_SEARCH_ALL, deadline, &err);
    if (err) {
        g_list_free_full(more, g_object_unref);
        return failWith(error, "the keyring search failed", err);
    }
    // Each item's reference either moves to out or is dropped here, so afterwards only the list
    // nodes remain to be freed. Appending keeps exact port matches ahead of the portless items,
    // which matters to readItem(), as it takes the first.
    for (GList* l = more; l; l = l->next) {
        GHashTable* attributes = secret_item_get_attributes(SECRET_ITEM(l->data));
        const bool hasPort = attributes && g_hash_table_contains(attributes, "port");
        if (attributes) {
            g_hash_table_unref(attributes);
        }
        if (hasPort) {
            g_object_unref(l->data);
        } else {
            out.list = g_list_append(out.list, l->data);
        }
    }
    g_list_free(more);
    return true;
}

// The search on a fresh connection; error is cleared when it answers.
bool find(const ItemAttributes& a, const std::string& account, ItemList& out, std::string* error,
          GCancellable* deadline) {
    auto service = connect(error, deadline);
    if (!service || !search(service.get(), a, account, out, error, deadline)) {
        return false;
    }
    if (error) {
        error->clear();
    }
    return true;
}

bool anyLocked(const ItemList& items) {
    for (GList* l = items.list; l; l = l->next) {
        if (secret_item_get_locked(SECRET_ITEM(l->data))) {
            return true;
        }
    }
    return false;
}

const char* const kLocked = "the keyring is locked";

} // namespace

// The shift runs 24, 16, 8, 0, so 0x41424344 gives "ABCD".
std::string fourCCString(std::uint32_t code) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        s[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    }
    return s;
}

// A locked item counts as existing, because its lock state is not looked at.
bool existsItem(const ItemAttributes& attributes, const std::string& account, std::string* error) {
    Deadline deadline;
    ItemList items;
    return find(attributes, account, items, error, deadline.get()) && items.list != nullptr;
}

std::optional<std::string> readItem(const ItemAttributes& attributes, const std::string& account,
                                    std::string* error) {
    Deadline deadline;
    ItemList items;
    if (!find(attributes, account, items, error, deadline.get()) || !items.list) {
        return std::nullopt;
    }
    // Only the first match is read, so an item with the requested port wins over a portless one.
    SecretItem* item = SECRET_ITEM(items.list->data);
    if (secret_item_get_locked(item)) {
        fail(error, kLocked);
        return std::nullopt;
    }
    GError* err = nullptr;
    if (!secret_item_load_secret_sync(item, deadline.get(), &err)) {
        failWith(error, "the secret cannot be read", err);
        return std::nullopt;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (!value) {
        fail(error, "the item has no secret");
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<std::string> text;
    // The explicit length lets the check cover the whole secret; a zero byte inside it also counts
    // as invalid. On failure text stays empty and the value is still released below.
    if (bytes && g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
        text.emplace(bytes, length);
    } else {
        fail(error, "the secret is not UTF-8 text");
    }
    secret_value_unref(value);
    return text;
}

bool storeItem(const ItemAttributes& attributes, const std::string& account, const std::string& label,
               const std::string& secret, std::string* error) {
    Deadline deadline;
    auto service = connect(error, deadline.get());
    if (!service) {
        return false;
    }
    GError* err = nullptr;
    GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.get(), &err));
    // A null collection without an error means that the default alias points to no collection,
    // which needs its own message.
    if (!collection) {
        return err ? failWith(error, "the default keyring is not available", err)
                   : fail(error, "there is no default keyring");
    }
    // Checked before storing, since a store into a locked collection could raise an unlock prompt.
    if (secret_collection_get_locked(collection.get())) {
        return fail(error, kLocked);
    }
    // The generic attribute is included here, so it is part of what an existing item must match to
    // be replaced, although searches ignore it.
    Table table = attributeTable(attributes, account, true);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    // Storing with the same attributes replaces that item's secret and label.
    const gboolean stored = secret_service_store_sync(
        service.get(), &kSchema, table.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, deadline.get(), &err);
    secret_value_unref(value);
    if (!stored) {
        return failWith(error, "the secret cannot be stored", err);
    }
    if (error) {
        error->clear();
    }
    return true;
}

bool removeItem(const ItemAttributes& attributes, const std::string& account, std::string* error) {
    Deadline deadline;
    ItemList items;
    if (!find(attributes, account, items, error, deadline.get())) {
        return false;
    }
    // All matches are checked before the first deletion, so a locked item stops the operation
    // while nothing has been removed yet.
    if (anyLocked(items)) {
        return fail(error, kLocked);
    }
    bool removed = false;
    // With portlessMatches set, this also deletes the portless items. A failure part way returns
    // false, with the earlier deletions already done.
    for (GList* l = items.list; l; l = l->next) {
        GError* err = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(l->data), deadline.get(), &err)) {
            return failWith(error, "the item cannot be removed", err);
        }
        removed = true;
    }
    return removed;
}

} // namespace qelk
