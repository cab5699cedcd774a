// The configuration store: every parameter read or write, every object
// instance created or destroyed, reboot, factory reset, firmware and
// configuration images go through these functions.
//
// On this host the store keeps the data model (data/igd.model, a text file)
// in memory and its persistent state in one file of CWMP_STATE_DIR. Every
// change is written whole to a temporary file, flushed and renamed over the
// old one under an exclusive lock, so a crash at any instant leaves either
// the old or the new state. Processes that share the state directory notice a
// newer state on their next call and reload it. All functions are
// thread-safe.
//
// Results: 0 done; CFG_REBOOT_NEEDED done, effective after a reboot;
// CFG_END_OF_WALK / CFG_END_OF_SUBTREE at the end of a walk; CFG_NO_MORE_INSTANCES
// when a table is full; the CWMP fault codes below for everything else.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int CFG_MAX_DEPTH = 6;      // instance numbers in a stack
constexpr int CFG_PARAM_NAME_SIZE = 66; // parameter name within its object, with its NUL
constexpr int CFG_PATH_SIZE = 257;     // full path, with its NUL

// Which instance of an object: the number of instance numbers, then the
// numbers, outermost first. All zero for a single-instance object.
struct InstanceStack {
    std::uint16_t depth;
    std::uint16_t inst[CFG_MAX_DEPTH];
};
static_assert(sizeof(InstanceStack) == 14);

// The name of one parameter (name non-empty) or object (name empty).
struct PathDescriptor {
    std::uint16_t oid; // object identifier, 0 for none
    InstanceStack stack;
    char name[CFG_PARAM_NAME_SIZE];
};
static_assert(sizeof(PathDescriptor) == 82);

enum : int {
    CFG_OK = 0,
    CFG_REBOOT_NEEDED = 2,
    CFG_ERR_DENIED = 9001,      // request denied (not dynamic, not in the access list)
    CFG_ERR_INTERNAL = 9002,    // internal error (bad argument, I/O failure, bad state)
    CFG_ERR_RESOURCES = 9004,   // resources exceeded (buffer too small)
    CFG_ERR_NAME = 9005,        // invalid parameter name (unknown path)
    CFG_ERR_TYPE = 9006,        // invalid parameter type
    CFG_ERR_VALUE = 9007,       // invalid parameter value
    CFG_ERR_NOT_WRITABLE = 9008, // attempt to set a non-writable parameter
    CFG_ERR_NOTIFY_REJECTED = 9009, // active notification refused for the parameter
    CFG_ERR_BAD_IMAGE = 9010,   // a firmware image or configuration file that is not valid
    CFG_END_OF_WALK = 9806,
    CFG_END_OF_SUBTREE = 9807,
    CFG_NO_MORE_INSTANCES = 9812,
};

// Requesters: who asks for a change. The ACS sees neither the store's
// internal objects nor its internal parameters, and writes only what the data
// model lets it; the device itself (cwmpctl, the platform) may write anything
// but computed values. Only changes by requesters other than the ACS are
// marked for value-change notification.
enum : int {
    CFG_REQ_DEVICE = 1,
    CFG_REQ_ACS = 2,
};

// Attribute word of a parameter: Notification in bits 30-29, access list in
// bits 27-25 (value 4: the ACS, values 1 and 2: the subscriber).
constexpr std::uint32_t CFG_ATTR_NOTIFY_SHIFT = 29;
constexpr std::uint32_t CFG_ATTR_ACCESS_SHIFT = 25;
constexpr unsigned CFG_ACCESS_ACS = 4;
constexpr unsigned CFG_ACCESS_SUBSCRIBER = 3;

// ---- life cycle ----

// Loads the data model (platform_modelPath) and the state of
// platform_stateDir (defaults when there is none yet). Lines of the state for
// paths the model lacks (an older model's) are not applied: they move to
// state.orphans of the state directory, each logged once. 0, or
// CFG_ERR_INTERNAL after one log line naming the file and line at fault (a
// damaged line) or, when no model is found, every path tried. Further calls
// are no-ops.
int cfg_attach(int flags);
// Flag of cfg_attach for a factory reset: a damaged state file is renamed
// (state.bad, state.bad.2, ...) instead of refused, and the store starts from
// the model's defaults.
constexpr int CFG_ATTACH_SET_BAD_STATE_ASIDE = 1;
// Drops the loaded model and state (tests; a later cfg_attach loads anew).
void cfg_detach();

// ---- whole records (see records.h) ----

// Fills record (size bytes: the record's exact size) from the object's parameters.
int cfg_getObj(const char* name, const InstanceStack* stack, std::size_t size, void* record);
// Writes the record's fields to the object's parameters, all or nothing.
int cfg_setObj(const char* name, const InstanceStack* stack, const void* record, int requester);
// The next instance after *stack (all zero: the first) of a multi-instance
// object, its record filled. 0, or CFG_NO_MORE_INSTANCES when none is left.
int cfg_getNextObj(const char* name, InstanceStack* stack, std::size_t size, void* record);

// ---- names ----

std::uint16_t cfg_oidFromString(const char* name); // 0 when unknown
const char* cfg_oidToString(std::uint16_t oid);    // "" when unknown
// Object names indexed by identifier (index 0 is ""), valid while attached.
extern const char* const* cfg_objectNameTable;

// Full parameter name or partial path (ending in '.') to a descriptor, as the
// ACS sees the tree. 0, or CFG_ERR_NAME.
int cfg_pathToDescriptor(const char* path, PathDescriptor* d);
// The same for a requester (the device also sees internal parameters).
int cfg_pathToDescriptorAs(int requester, const char* path, PathDescriptor* d);
// Full name of a descriptor (objects end in '.'). 0, CFG_ERR_NAME, or
// CFG_ERR_RESOURCES when it does not fit in size.
int cfg_descriptorToPath(const PathDescriptor* d, std::size_t size, char* buf);

int cfg_compareStack(const InstanceStack* a, const InstanceStack* b); // non-zero when equal
// Printable stack for logs ("1.2.3"), cut to fit its 32 bytes.
void cfg_stackToString(const InstanceStack* s, char buf[32]);

// ---- walks ----

// How many paths the n descriptors cover: a parameter counts as one, a
// partial path as everything below it (its immediate children only when
// nextLevel), objects included unless leavesOnly, only marked parameters when
// changedOnly. Agrees with cfg_nextPath for the same flags.
int cfg_pathCount(int requester, const PathDescriptor* d, int n, int leavesOnly, int nextLevel,
                  int changedOnly, int* count);
// The next path under base after cursor (cursor zeroed before the first
// call). Data-model order; a walk without nextLevel begins with base itself
// when objects are walked. 0, or CFG_END_OF_WALK when there are no more.
int cfg_nextPath(int requester, int leavesOnly, int nextLevel, int changedOnly, const PathDescriptor* base,
                 PathDescriptor* cursor);

// ---- parameters ----

// Any out pointer may be null. Parameters: writable by the ACS, hidden (a
// password: reads as empty to the ACS), type letter ('b' 'C' 'S' 'u' 'i' 's'
// 'd' 'B') and value size in bytes (strings: longest text plus its NUL).
// Objects: writable when instances may be added or deleted, type 'e', size 0.
int cfg_getParamInfo(const PathDescriptor* d, std::uint8_t* writable, std::uint8_t* hidden, char* type,
                     std::uint32_t* size);
// The value in the form of its type letter: 'b' one byte 0/1, 'C' uint8_t,
// 'S' uint16_t, 'u' uint32_t, 'i' int32_t (host order), strings NUL-terminated.
// CFG_ERR_RESOURCES when size is too small.
int cfg_getParamValue(const PathDescriptor* d, std::size_t size, void* buf);
// The value as text in the store's canonical form (booleans "0"/"1").
int cfg_getParamText(const PathDescriptor* d, std::size_t size, char* buf);
int cfg_getParamAttrs(const PathDescriptor* d, std::uint32_t* word);
// mode 1: may the parameter's attributes be changed at all (attrs is its
// current word); mode 0: applies the attribute byte (bit 7 set notification
// to bits 6-5, bit 4 set the access list to bits 3-1).
int cfg_setParamAttrs(const PathDescriptor* d, std::uint32_t attrs, int mode);
int cfg_isInAccessList(int requester, unsigned accessBits); // non-zero: may write
// 0 when value is acceptable for the parameter (type, range, size, enumeration;
// a text is UTF-8 that XML can carry); else CFG_ERR_VALUE or CFG_ERR_NAME.
int cfg_validateString(const PathDescriptor* d, const char* value);
// What cfg_validateString accepts for the parameter, in words ("an
// unsignedInt in 1..4294967295", "a string of at most 32 characters", "one
// of ..."), to follow "not ", cut
// to fit size bytes with its NUL. 0, or CFG_ERR_NAME.
int cfg_describeValue(const PathDescriptor* d, std::size_t size, char* buf);

// ---- instances ----

// Applies "name=value\n" lines to one instance of an object, all or nothing.
// mode 4 with empty text: checks the instance before it is destroyed.
int cfg_setInstance(int requester, const char* name, const InstanceStack* stack, const char* text, int mode);
// Adds an instance under stack (the parent instances); its stack goes to out.
int cfg_createInstance(int requester, const char* name, const InstanceStack* stack, InstanceStack* out);
int cfg_destroyInstance(int requester, const char* name, const InstanceStack* stack);

// A batch makes the cfg_setInstance calls between begin and commit one
// change: commit writes them all, abort undoes them all. One batch at a time
// per process; other threads wait for it to end.
int cfg_beginBatch();
int cfg_commitBatch();
void cfg_abortBatch();

// ---- value-change marks ----

// Sequence number of the newest mark. Marks set at or before seq are cleared
// by cfg_clearMarks(seq): the agent reads the sequence before it builds an
// Inform and clears up to it once the ACS has answered that Inform.
std::uint32_t cfg_markSequence();
int cfg_clearMarks(std::uint32_t seq);

// ---- device actions and images ----

// How this process restarts itself as the device's reboot: the agent passes
// its argv at start. A process that did not (cwmpctl) cannot reboot the device
// unless CWMP_REBOOT_CMD names the device's reboot command.
void cfg_setRestartArgv(char* const* argv);
// "ACT_REBOOT": restart the device (a staged firmware image takes effect); "ACT_FACTORY_RESET": restore the model's
// defaults. CFG_ERR_INTERNAL for another name.
int cfg_action(const char* name, const InstanceStack* stack);
// Checks a firmware image (see firmware.h) and stages it for the next reboot.
// 0, or CFG_ERR_BAD_IMAGE.
int cfg_updateFirmware(const void* image, std::size_t length);
// Checks every line of a configuration file (as cfg_backup writes) and then
// applies it whole: the ACS's configuration becomes the file's, the device's
// own settings and the passwords stay. 0, or CFG_ERR_BAD_IMAGE.
int cfg_restore(const void* file, std::size_t length);
// Writes the configuration as text into buf; *length is its capacity on
// entry and the text's length on return.
int cfg_backup(char* buf, std::size_t* length);

// ---- walks that read as they go ----

// What a value walk yields for one path. name and value point into the walk
// and stay valid until its next step.
struct CfgWalkItem {
    const char* name;      // the full name (objects end in '.')
    std::uint32_t nameLen;
    const char* value;     // the value as text; empty for objects, hidden and large values
    std::uint32_t valueLen;
    char type;             // the type letter; 'e' for an object
    bool writable;         // as cfg_getParamInfo says
};

constexpr std::uint32_t CFG_WALK_VALUE_MAX = 4096; // values of this size or more read as empty

// A walk that yields every path with its name and value in one step each,
// without looking a name up again: the name is built from its object's
// prefix, the value read from the node the walk stands on. Its fields are
// the store's; the caller only keeps it (4 KiB: not on a small stack).
struct CfgWalk {
    int requester, leavesOnly, nextLevel;
    std::uint32_t valueMax;
    std::uint32_t next, end;     // node positions: the next to look at, past the base's subtree
    std::uint64_t generation;    // of the state the positions belong to
    PathDescriptor base;         // to find the positions again after a change of the state
    bool hasLast;                // a path was yielded: lastKey and lastParam name it
    bool hasPrefix;              // name starts with the name of the object instance prefixKey
    unsigned char lastKey[16];   // the store's key of the last path's object instance, as it is
    std::int32_t lastParam;
    unsigned char prefixKey[16];
    std::uint32_t prefixLen;
    char name[CFG_PATH_SIZE];
    char value[CFG_WALK_VALUE_MAX];
};

// Starts a walk of the paths under base, as cfg_nextPath walks them (no
// changedOnly). valueMax: a parameter whose size is valueMax or more reads as
// empty (at most CFG_WALK_VALUE_MAX). 0, or CFG_ERR_NAME.
int cfg_walkBegin(CfgWalk* w, int requester, const PathDescriptor* base, int leavesOnly, int nextLevel,
                  std::uint32_t valueMax);
// The next path of the walk into item. A change of the state between two
// steps is followed: the walk goes on after the last path yielded. 0,
// CFG_END_OF_WALK after the last path, CFG_ERR_NAME when the base or the last
// path is gone, CFG_ERR_RESOURCES for a name that does not fit CFG_PATH_SIZE.
int cfg_walkNext(CfgWalk* w, CfgWalkItem* item);
