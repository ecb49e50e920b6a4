#pragma once
// The server's data in SQLite: users, login tokens, friendships and messages.
#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/sql.h"

namespace server {

// The bound of one inbox answer: at most this many messages and this many bytes of body. A page
// ends at a whole second, and a recipient's second never holds more than one page may carry.
struct PageLimit {
  std::size_t messages = 500;
  std::size_t bytes = std::size_t{4} * 1024 * 1024;
};
// Room in an answer's body for all but the messages and their commas:
// {"messages":[...],"next":"m_N","now":N,"waited":true}.
inline constexpr std::size_t PageFrame = 128;

// An account as the other parts see it.
struct User {
  std::int64_t id = 0;
  std::string username, nickname, about, owner;
  bool isBot = false;
};

// What a sign-up stores.
struct NewUser {
  std::string username, nickname, about, owner, gender, city, country, lang, passHash;
  bool isBot = false;
};

// A user in another's list: friends, or search results with isFriend from the viewer.
struct Contact {
  User user;
  std::string rel;
  bool isFriend = false;
};

// A message as delivered.
struct Message {
  std::int64_t id = 0, at = 0;
  User from;
  std::string toName;  // the recipient's user name
  std::string kind;    // "say" or "report"
  std::string content, task, status;
};

// One conversation as the threads list shows it.
struct Thread {
  User peer;
  std::string last;
  std::int64_t lastAt = 0, unread = 0;
};

// The folded form of a user name, the key of its uniqueness (ASCII letters in lower case).
std::string nameKey(std::string_view username);

// Text with Unicode simple case folding applied, for matching nicknames.
std::string foldText(std::string_view s);

// The database. Every method returns false and fills *err on a storage failure; answers of
// "not there" travel in their own flags. Writes are serialised on one connection; reads run on
// read-only connections of their own (WAL), so that no read waits for a write or its lock.
class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens or creates the database (":memory:" for a throwaway one), in WAL mode, and creates or
  // upgrades the schema. False and *err, with the file left as it was, when it opens read-only,
  // fails PRAGMA quick_check, is another program's database, or has a newer schema than ours.
  bool open(const std::string& path, std::string* err);
  // Checkpoints and closes; committed writes are on disk afterwards.
  void close();

  // Creates an account and stores its first token digest; *taken when the name is in use.
  bool createUser(const NewUser& u, const std::string& digest, User* out, bool* taken, std::string* err);
  // The account with this user name (case does not matter) and its password hash.
  bool findUser(std::string_view username, User* out, std::string* passHash, bool* found, std::string* err);
  // The account with this id.
  bool userById(std::int64_t id, User* out, bool* found, std::string* err);
  // Stores one more token digest for a user.
  bool addToken(std::int64_t userId, const std::string& digest, std::string* err);
  // The account a token digest belongs to; *found false for an unknown or revoked token.
  bool userForToken(const std::string& digest, User* out, bool* found, std::string* err);
  // Revokes this token only.
  bool revokeToken(const std::string& digest, std::string* err);

  // The user's friends, by user name.
  bool friendsOf(std::int64_t userId, std::vector<Contact>* out, std::string* err);
  // Up to 20 users whose name or nickname contains the query, case folded, exact names first.
  bool search(std::int64_t viewer, std::string_view query, std::vector<Contact>* out, std::string* err);
  // Makes a and b friends of each other; *already when they were. A non-empty rel is a's label for b.
  bool addFriend(std::int64_t a, std::int64_t b, const std::string& rel, bool* already, std::string* err);
  // Whether a has b as a friend.
  bool areFriends(std::int64_t a, std::int64_t b, bool* yes, std::string* err);

  // Sets the bound of inbox answers (and so of each recipient's second); before serving.
  void setPageLimit(PageLimit limit) { limit_ = limit; }
  // Stores a message from->to stamped with the current second and fills id and at of *m, unless
  // the recipient's second would then hold more than one page: *tooFast then, and nothing stored.
  // size is at least the length of the message as an inbox answer writes it.
  bool addMessage(Message* m, std::int64_t toId, std::size_t size, bool* tooFast, std::string* err);
  // The user's conversations, newest first, and the current second. Its cost grows with the
  // number of conversations, not with the user's messages, read or unread.
  bool threads(std::int64_t userId, std::vector<Thread>* out, std::int64_t* now, std::string* err);
  // The messages to the user with since <= at < now (only from fromId when it is not 0), oldest
  // first, marked read (as best it can: a failed mark is logged, at most once a minute, and the
  // page is still answered). sized is called once per message in order and returns its written length;
  // a page is cut before the first second that would pass the limit, and *now is then that second.
  // (A second stored before the limit held, and alone larger than a page, is cut within.)
  // *next is the id an answer names as where it ended: its last message when the page was cut,
  // else the newest message to the user stamped before *now (0 when there is none).
  bool inbox(std::int64_t userId, std::int64_t since, std::int64_t fromId,
             const std::function<std::size_t(const Message&)>& sized, std::vector<Message>* out,
             std::int64_t* now, std::int64_t* next, std::string* err);
  // The messages to the user with an id above afterId (only from fromId when it is not 0), the
  // current second included, in id order, marked read as inbox does; *now the current second. A
  // page is cut after the last message that fits. *next is the id of the last message of the page,
  // or afterId when there is none. Ids are handed out under the writer's lock and committed in
  // that order, so chained pages neither repeat nor skip a message.
  bool inboxAfter(std::int64_t userId, std::int64_t afterId, std::int64_t fromId,
                  const std::function<std::size_t(const Message&)>& sized, std::vector<Message>* out,
                  std::int64_t* now, std::int64_t* next, std::string* err);
  // Called with the recipient's id after each message is committed, on the thread that stored
  // it; set before serving.
  void setOnMessage(std::function<void(std::int64_t toId)> onMessage) { onMessage_ = std::move(onMessage); }

 private:
  class Read;
  struct Reader;
  bool checkFile(const std::string& path, bool* fresh, std::string* err);
  bool createSchema(bool fresh, std::string* err);
  bool openReaders(const std::string& path, std::string* err);
  // The clock and the stamping of messages with it; under clockMu_.
  std::int64_t currentSecond();
  // currentSecond() under its own lock.
  std::int64_t stamp();
  // Marks the messages read with since <= at < before, or with byId since < id <= before.
  void markRead(std::int64_t userId, std::int64_t since, std::int64_t before, std::int64_t fromId,
                bool byId = false);
  // The writer's WAL hook, after each commit: checkpoints once the log is long, as SQLite's own
  // hook would, unless the commit is one under the clock's lock (addMessage does it after).
  static int walCommitted(void* self, sqlite3* db, const char* name, int pages);
  void checkpoint();
  // Writes "storage error: WHAT: ERR" to standard error unless *last (under logMu_) says the same
  // kind of failure was logged less than a minute ago: a full disk fails every request.
  void logAtMostEachMinute(std::int64_t* last, const char* what, const std::string& err);

  sqlite3* db_ = nullptr;
  // The writer connection and its statements; the clock has its own lock, so that a write waiting
  // for SQLite's lock holds up no read.
  std::timed_mutex mu_;
  std::mutex clockMu_;
  StmtCache cache_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<Reader*> idle_;  // under poolMu_
  std::mutex poolMu_;
  std::condition_variable poolCv_;
  std::mutex logMu_;
  std::int64_t lastMarkLog_ = 0;        // under logMu_: when a failed read marker was last logged
  std::int64_t lastCheckpointLog_ = 0;  // under logMu_: when a failed checkpoint was last logged
  int walPages_ = 0;                    // under mu_: the pages in the log after the last commit
  bool laterCheckpoint_ = false;  // under mu_: the commit running now leaves the checkpoint to its caller
  // The last second handed out: the clock as seen here never runs backwards.
  std::int64_t lastSecond_ = 0;
  PageLimit limit_;
  std::function<void(std::int64_t)> onMessage_;
  // What each recipient has received in loadSecond_, the second being stamped now.
  struct SecondLoad {
    std::size_t messages = 0, bytes = 0;
  };
  std::int64_t loadSecond_ = 0;
  std::unordered_map<std::int64_t, SecondLoad> load_;
};

}  // namespace server
