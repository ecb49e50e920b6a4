/*
 * Keeps users, tokens and friendships in SQLite. The writing methods hold mu_ for their whole
 * length and use db_ with cache_. The reading methods take their connection and cache from a Read.
 * A write that touches several rows runs in one Transaction, so a failure at any step rolls all of
 * it back. Every method returns false with *err on failure. A missing row or a conflict is a
 * success, reported through its own flag.
 */
#include "server/store.h"

#include <ctime>
#include <string_view>

#include "server/sql.h"
#include "server/store_rows.h"
#include "text/ascii.h"
#include "text/casefold.h"
#include "text/utf8.h"

namespace server {

namespace {

// readUser reads these six columns by position from column first, so the order here must match it.
// The extra columns each query appends start at index 6.
constexpr const char* UserColumns = "u.id, u.username, u.nickname, u.about, u.owner, u.is_bot";

std::string withUserColumns(const char* before, const char* after) {
  return std::string(before) + UserColumns + after;
}

}  // namespace

User readUser(const Stmt& st, int first) {
  User u;
  u.id = st.integer(first);
  u.username = st.text(first + 1);
  u.nickname = st.text(first + 2);
  u.about = st.text(first + 3);
  u.owner = st.text(first + 4);
  u.isBot = st.integer(first + 5) != 0;
  return u;
}

// Usernames compare under ASCII lowercasing only; name_key stores this form, so Amy and amy find
// the same row.
std::string nameKey(std::string_view username) { return text::asciiLower(username); }

// Nicknames are case-folded code point by code point, both for nick_key and for the query matched
// against it.
std::string foldText(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) text::appendUtf8(&out, text::foldCase(text::decodeNext(s, &i)));
  return out;
}

std::int64_t Store::stamp() {
  std::lock_guard<std::mutex> lock(clockMu_);
  return currentSecond();
}

// lastSecond_ only moves forward: if the wall clock steps back from 100 to 95, stamps stay at 100
// until time passes it. stamp() holds clockMu_ around this.
std::int64_t Store::currentSecond() {
  std::int64_t t = static_cast<std::int64_t>(std::time(nullptr));
  if (t > lastSecond_) lastSecond_ = t;
  return lastSecond_;
}

bool Store::createUser(const NewUser& u, const std::string& digest, User* out, bool* taken,
                       std::string* err) {
  std::lock_guard<std::timed_mutex> lock(mu_);
  *taken = false;
  Transaction tx(db_);
  if (!tx.begin(err)) return false;
  std::int64_t now = stamp();
  Stmt ins(
      db_,
      "INSERT INTO users (username, name_key, nickname, nick_key, is_bot, about, owner, gender, city, "
      "country, lang, pass_hash, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
      &cache_);
  ins.bind(1, u.username).bind(2, nameKey(u.username)).bind(3, u.nickname).bind(4, foldText(u.nickname));
  ins.bind(5, std::int64_t{u.isBot ? 1 : 0}).bind(6, u.about).bind(7, u.owner).bind(8, u.gender);
  ins.bind(9, u.city).bind(10, u.country).bind(11, u.lang).bind(12, u.passHash).bind(13, now);
  // A unique-constraint failure means the name is taken. That returns true with *taken set, and
  // the Transaction's destructor rolls back.
  if (!ins.run()) {
    if (ins.code() == SQLITE_CONSTRAINT_UNIQUE) {
      *taken = true;
      return true;
    }
    *err = ins.error();
    return false;
  }
  // The rowid is read on the same connection while mu_ is still held, so no other insert can come
  // in between.
  std::int64_t id = sqlite3_last_insert_rowid(db_);
  Stmt tok(db_, "INSERT INTO tokens (digest, user_id, created_at) VALUES (?1, ?2, ?3)", &cache_);
  if (!tok.bind(1, digest).bind(2, id).bind(3, now).run()) {
    *err = tok.error();
    return false;
  }
  // *out is set only after the commit succeeds, so a failed commit leaves it untouched.
  if (!tx.commit(err)) return false;
  *out = User{id, u.username, u.nickname, u.about, u.owner, u.isBot};
  return true;
}

bool Store::findUser(std::string_view username, User* out, std::string* passHash, bool* found,
                     std::string* err) {
  Read r(*this);
  // pass_hash is column 6, right after the user columns.
  Stmt st(r.db, withUserColumns("SELECT ", ", u.pass_hash FROM users u WHERE u.name_key = ?1").c_str(),
          r.cache);
  *found = st.bind(1, nameKey(username)).step();
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  // A missing user is a success with *found false; *out and *passHash keep their old values.
  if (*found) {
    *out = readUser(st, 0);
    if (passHash != nullptr) *passHash = st.text(6);
  }
  return true;
}

bool Store::userById(std::int64_t id, User* out, bool* found, std::string* err) {
  Read r(*this);
  Stmt st(r.db, withUserColumns("SELECT ", " FROM users u WHERE u.id = ?1").c_str(), r.cache);
  *found = st.bind(1, id).step();
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  if (*found) *out = readUser(st, 0);
  return true;
}

bool Store::addToken(std::int64_t userId, const std::string& digest, std::string* err) {
  std::lock_guard<std::timed_mutex> lock(mu_);
  Stmt st(db_, "INSERT INTO tokens (digest, user_id, created_at) VALUES (?1, ?2, ?3)", &cache_);
  if (!st.bind(1, digest).bind(2, userId).bind(3, stamp()).run()) {
    *err = st.error();
    return false;
  }
  return true;
}

bool Store::userForToken(const std::string& digest, User* out, bool* found, std::string* err) {
  Read r(*this);
  Stmt st(r.db,
          withUserColumns("SELECT ", " FROM tokens t JOIN users u ON u.id = t.user_id WHERE t.digest = ?1")
              .c_str(),
          r.cache);
  *found = st.bind(1, digest).step();
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  if (*found) *out = readUser(st, 0);
  return true;
}

bool Store::revokeToken(const std::string& digest, std::string* err) {
  std::lock_guard<std::timed_mutex> lock(mu_);
  Stmt st(db_, "DELETE FROM tokens WHERE digest = ?1", &cache_);
  // Deleting an unknown digest changes nothing and still succeeds, so revoking twice does no harm.
  if (!st.bind(1, digest).run()) {
    *err = st.error();
    return false;
  }
  return true;
}

bool Store::friendsOf(std::int64_t userId, std::vector<Contact>* out, std::string* err) {
  Read r(*this);
  Stmt st(r.db,
          withUserColumns("SELECT ",
                          ", f.rel FROM friends f JOIN users u ON u.id = f.friend_id WHERE f.user_id = ?1 "
                          "ORDER BY u.name_key")
              .c_str(),
          r.cache);
  st.bind(1, userId);
  while (st.step()) out->push_back(Contact{readUser(st, 0), st.text(6), true});
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  return true;
}

bool Store::search(std::int64_t viewer, std::string_view query, std::vector<Contact>* out, std::string* err) {
  Read r(*this);
  Stmt st(
      r.db,
      withUserColumns("SELECT ",
                      ", f.rel, f.user_id IS NOT NULL FROM users u "
                      "LEFT JOIN friends f ON f.user_id = ?1 AND f.friend_id = u.id "
                      "WHERE instr(u.name_key, ?2) > 0 OR instr(u.nick_key, ?3) > 0 "
                      "ORDER BY u.name_key = ?2 DESC, instr(u.name_key, ?2) = 1 DESC, u.name_key LIMIT 20")
          .c_str(),
      r.cache);
  // The username is matched in its lowered form and the nickname in its folded form. An exact
  // username comes first, then usernames that start with the query, then the rest by name, 20 at
  // most. For example, "am" against amy, sam and am gives am, amy, sam.
  st.bind(1, viewer).bind(2, nameKey(query)).bind(3, foldText(query));
  while (st.step()) out->push_back(Contact{readUser(st, 0), st.text(6), st.integer(7) != 0});
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  return true;
}

bool Store::addFriend(std::int64_t a, std::int64_t b, const std::string& rel, bool* already,
                      std::string* err) {
  std::lock_guard<std::timed_mutex> lock(mu_);
  Transaction tx(db_);
  if (!tx.begin(err)) return false;
  std::int64_t now = stamp();
  Stmt mine(db_,
            "INSERT OR IGNORE INTO friends (user_id, friend_id, rel, created_at) VALUES (?1, ?2, ?3, ?4)",
            &cache_);
  if (!mine.bind(1, a).bind(2, b).bind(3, rel).bind(4, now).run()) {
    *err = mine.error();
    return false;
  }
  *already = sqlite3_changes(db_) == 0;
  // An existing friendship keeps its rel unless a nonempty one is given.
  if (*already && !rel.empty()) {
    Stmt upd(db_, "UPDATE friends SET rel = ?3 WHERE user_id = ?1 AND friend_id = ?2", &cache_);
    if (!upd.bind(1, a).bind(2, b).bind(3, rel).run()) {
      *err = upd.error();
      return false;
    }
  }
  // The reverse row gets an empty rel, and INSERT OR IGNORE leaves a rel that b already set
  // untouched.
  Stmt theirs(db_,
              "INSERT OR IGNORE INTO friends (user_id, friend_id, rel, created_at) VALUES (?1, ?2, '', ?3)",
              &cache_);
  if (!theirs.bind(1, b).bind(2, a).bind(3, now).run()) {
    *err = theirs.error();
    return false;
  }
  return tx.commit(err);
}

bool Store::areFriends(std::int64_t a, std::int64_t b, bool* yes, std::string* err) {
  Read r(*this);
  // Only the row from a to b is checked; addFriend writes both directions.
  Stmt st(r.db, "SELECT 1 FROM friends WHERE user_id = ?1 AND friend_id = ?2", r.cache);
  *yes = st.bind(1, a).bind(2, b).step();
  if (!st.ok()) {
    *err = st.error();
    return false;
  }
  return true;
}

}  // namespace server
