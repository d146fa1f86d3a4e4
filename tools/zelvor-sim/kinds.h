// The object kinds the management side serves, described as data: which
// payload keys each accepts, of what type, with which server default, and
// which values are references to other objects.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zsim {

using json = nlohmann::json;

enum class FT {
  Str,
  Int,
  Bool,
  StrList,    // array of texts; {"add"}/{"remove"} edit it
  Ref,        // one reference, stored as uid, answered as an object
  RefUid,     // one reference, stored and answered as uid
  RefList,    // references, stored as uids, answered as objects
  RefAsList,  // one reference answered as a one-element array (rule "vpn")
  Targets,    // "all" or a list of gateway references (package)
  Obj,        // nested object; given keys replace, others stay
  ObjList,    // list of nested objects; {"remove"} by the item key
  Any,        // kept as given
};

struct Field {
  std::string key;
  FT type = FT::Str;
  json def;                           // server default; null: absent until set
  std::vector<std::string> refTypes;  // what a reference may point at
  std::vector<Field> sub;             // Obj / ObjList fields
  std::string placeholder;            // RefList: uid standing for "nothing chosen"
  std::string itemKey;                // ObjList: key that {"remove"} names items by
  bool autoCreateTag = false;         // RefList of tags: unknown names become tags
};

struct Kind {
  std::string word;    // command word: add-<word>
  std::string type;    // "type" of the object
  std::string plural;  // list command: show-<plural>
  std::vector<Field> fields;
  std::string groupType;  // kind whose "members" make up this object's "groups"
  bool nameRequired = true;
  bool uniqueName = true;
};

// All served kinds; lookups by command word and by plural.
const std::vector<Kind>& kinds();
const Kind* kindByWord(const std::string& word);
const Kind* kindByPlural(const std::string& plural);
const Kind* kindByType(const std::string& type);
const Field* findField(const std::vector<Field>& fields, const std::string& key);

// Colours the server knows.
bool knownColor(const std::string& c);

// Types that count as network objects (group members, rule sources...).
extern const std::vector<std::string> kNetworkTypes;
extern const std::vector<std::string> kServiceTypes;

// Uids of predefined objects that requests and defaults name.
extern const char* const kAnyUid;
extern const char* const kPolicyTargetsUid;
extern const char* const kProtectedByDefaultUid;
extern const char* const kDomainUid;
extern const char* const kDataDomainUid;  // the domain of what the server ships
extern const char* const kDropUid;
extern const char* const kTrackNoneUid;

}  // namespace zsim
