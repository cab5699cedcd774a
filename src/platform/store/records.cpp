// Which parameter fills each field of the records the agent reads whole.
#include "records.h"

#include "log.h"
#include "paths.h"
#include "store.h"
#include "values.h"

#include <cstring>

namespace {

// One record field: the parameter that fills it, and its offset and size in bytes within the
// agent's struct.
struct RecordField {
    const char* param;
    std::uint16_t offset;
    std::uint16_t size;
};

// A whole record: the model object's symbol, the struct's size that callers must pass, and its
// field table.
struct RecordDef {
    const char* symbol;
    std::size_t size;
    const RecordField* fields;
    std::size_t count;
};

// offsetof and sizeof tie each entry to the struct's real layout, so a changed struct changes its
// table with it.
#define FIELD(rec, member, param) {param, offsetof(rec, member), sizeof(rec::member)}

const RecordField managementServerFields[] = {
    FIELD(ManagementServerRecord, enable, "Enable"),
    FIELD(ManagementServerRecord, url, "URL"),
    FIELD(ManagementServerRecord, username, "Username"),
    FIELD(ManagementServerRecord, password, "Password"),
    FIELD(ManagementServerRecord, periodicInformEnable, "PeriodicInformEnable"),
    FIELD(ManagementServerRecord, periodicInformInterval, "PeriodicInformInterval"),
    FIELD(ManagementServerRecord, periodicInformTime, "PeriodicInformTime"),
    FIELD(ManagementServerRecord, parameterKey, "ParameterKey"),
    FIELD(ManagementServerRecord, connReqPort, "ConnectionRequestPort"),
    FIELD(ManagementServerRecord, connReqPath, "ConnectionRequestPath"),
    FIELD(ManagementServerRecord, connReqUrl, "ConnectionRequestURL"),
    FIELD(ManagementServerRecord, connReqUsername, "ConnectionRequestUsername"),
    FIELD(ManagementServerRecord, connReqPassword, "ConnectionRequestPassword"),
    FIELD(ManagementServerRecord, clientKeyPassphrase, "ClientKeyPassphrase"),
    FIELD(ManagementServerRecord, optionFlags, "OptionFlags"),
};

const RecordField cwmpCfgFields[] = {
    FIELD(CwmpCfgRecord, rebootCommandKey, "RebootCommandKey"),
    FIELD(CwmpCfgRecord, scheduleCommandKey, "ScheduleCommandKey"),
    FIELD(CwmpCfgRecord, transferCommandKey, "TransferCommandKey"),
    FIELD(CwmpCfgRecord, transferStartTime, "TransferStartTime"),
    FIELD(CwmpCfgRecord, transferCompleteTime, "TransferCompleteTime"),
    FIELD(CwmpCfgRecord, transferFaultCode, "TransferFaultCode"),
    FIELD(CwmpCfgRecord, persistedEvents, "PersistedEvents"),
};

const RecordField deviceInfoFields[] = {
    FIELD(DeviceInfoRecord, manufacturer, "Manufacturer"),
    FIELD(DeviceInfoRecord, manufacturerOui, "ManufacturerOUI"),
    FIELD(DeviceInfoRecord, modelName, "ModelName"),
    FIELD(DeviceInfoRecord, description, "Description"),
    FIELD(DeviceInfoRecord, productClass, "ProductClass"),
    FIELD(DeviceInfoRecord, serialNumber, "SerialNumber"),
    FIELD(DeviceInfoRecord, hardwareVersion, "HardwareVersion"),
    FIELD(DeviceInfoRecord, softwareVersion, "SoftwareVersion"),
    FIELD(DeviceInfoRecord, specVersion, "SpecVersion"),
    FIELD(DeviceInfoRecord, provisioningCode, "ProvisioningCode"),
    FIELD(DeviceInfoRecord, upTime, "UpTime"),
};

const RecordField lanIpIntfFields[] = {
    FIELD(LanIpIntfRecord, enable, "Enable"),
    FIELD(LanIpIntfRecord, ipAddress, "IPInterfaceIPAddress"),
    FIELD(LanIpIntfRecord, subnetMask, "IPInterfaceSubnetMask"),
    FIELD(LanIpIntfRecord, addressingType, "IPInterfaceAddressingType"),
};

const RecordField wanIpConnFields[] = {
    FIELD(WanIpConnRecord, enable, "Enable"),
    FIELD(WanIpConnRecord, connectionStatus, "ConnectionStatus"),
    FIELD(WanIpConnRecord, connectionType, "ConnectionType"),
    FIELD(WanIpConnRecord, name, "Name"),
    FIELD(WanIpConnRecord, addressingType, "AddressingType"),
    FIELD(WanIpConnRecord, natEnabled, "NATEnabled"),
    FIELD(WanIpConnRecord, uptime, "Uptime"),
    FIELD(WanIpConnRecord, lastConnectionError, "LastConnectionError"),
    FIELD(WanIpConnRecord, externalIpAddress, "ExternalIPAddress"),
    FIELD(WanIpConnRecord, subnetMask, "SubnetMask"),
    FIELD(WanIpConnRecord, defaultGateway, "DefaultGateway"),
    FIELD(WanIpConnRecord, dnsEnabled, "DNSEnabled"),
    FIELD(WanIpConnRecord, dnsOverrideAllowed, "DNSOverrideAllowed"),
    FIELD(WanIpConnRecord, dnsServers, "DNSServers"),
    FIELD(WanIpConnRecord, macAddress, "MACAddress"),
};

const RecordField wanPppConnFields[] = {
    FIELD(WanPppConnRecord, enable, "Enable"),
    FIELD(WanPppConnRecord, connectionStatus, "ConnectionStatus"),
    FIELD(WanPppConnRecord, connectionType, "ConnectionType"),
    FIELD(WanPppConnRecord, name, "Name"),
    FIELD(WanPppConnRecord, username, "Username"),
    FIELD(WanPppConnRecord, password, "Password"),
    FIELD(WanPppConnRecord, natEnabled, "NATEnabled"),
    FIELD(WanPppConnRecord, uptime, "Uptime"),
    FIELD(WanPppConnRecord, lastConnectionError, "LastConnectionError"),
    FIELD(WanPppConnRecord, transportType, "TransportType"),
    FIELD(WanPppConnRecord, externalIpAddress, "ExternalIPAddress"),
    FIELD(WanPppConnRecord, remoteIpAddress, "RemoteIPAddress"),
    FIELD(WanPppConnRecord, dnsServers, "DNSServers"),
    FIELD(WanPppConnRecord, macAddress, "MACAddress"),
};

#undef FIELD

// count is the number of entries in the field array, taken at compile time.
#define RECORD(symbol, type, fields) {symbol, sizeof(type), fields, sizeof(fields) / sizeof(fields[0])}

// A symbol is looked up here first and then in the model's bySymbol; a record whose object the
// model lacks is skipped by records_check and refused by the get and set functions.
const RecordDef records[] = {
    RECORD("MANAGEMENT_SERVER", ManagementServerRecord, managementServerFields),
    RECORD("CWMP_CFG", CwmpCfgRecord, cwmpCfgFields),
    RECORD("IGD_DEV_INFO", DeviceInfoRecord, deviceInfoFields),
    RECORD("LAN_IP_INTF", LanIpIntfRecord, lanIpIntfFields),
    RECORD("WAN_IP_CONN", WanIpConnRecord, wanIpConnFields),
    RECORD("WAN_PPP_CONN", WanPppConnRecord, wanPppConnFields),
};

#undef RECORD

// A linear search over the records table; a null symbol matches none.
const RecordDef* recordNamed(const char* symbol)
{
    for (const RecordDef& r : records)
        if (symbol && std::strcmp(r.symbol, symbol) == 0)
            return &r;
    return nullptr;
}

// A field holds the parameter's binary form; a text field holds its longest text (a NUL only when shorter).
bool fits(const ParamDef& p, const RecordField& f)
{
    // A text type fits when its longest text is no longer than the field, so a text of exactly
    // that size is stored without a NUL; any other type needs a binary form of exactly the field's
    // size.
    bool text = p.type == 's' || p.type == 'd' || p.type == 'B';
    return text ? p.maxLen <= f.size : value_size(p) == f.size;
}

// The instance a record names, or null.
const ObjectDef* recordObject(const char* name, std::size_t size, const RecordDef** rec)
{
    *rec = recordNamed(name);
    // size is the caller's size of its struct; when it differs from this table's, the caller and
    // the table disagree on layout and the record is refused.
    if (!*rec || (*rec)->size != size)
        return nullptr;
    auto it = g_store.model.bySymbol.find(std::string_view(name));
    return it == g_store.model.bySymbol.end() ? nullptr : &g_store.model.objects[it->second];
}

void fillRecord(const RecordDef& rec, const ObjectDef& o, const InstKey& key, const Instance& in, void* record)
{
    // Zeroing first ends every shorter text with a NUL and leaves no stale bytes between fields.
    std::memset(record, 0, rec.size);
    for (std::size_t f = 0; f < rec.count; ++f) {
        const RecordField& field = rec.fields[f];
        // The index is not checked here: records_check refuses a model in which a field's
        // parameter is missing.
        std::int32_t p = model_paramIndex(o, field.param);
        const ParamDef& def = o.params[static_cast<std::size_t>(p)];
        std::string text = store_valueText(key, p, in);
        char* at = static_cast<char*>(record) + field.offset;
        // Example: with a 16-byte field, a 16-character text is copied raw and holds no NUL, while
        // a 10-character one goes through value_toBinary.
        bool isText = def.type == 's' || def.type == 'd' || def.type == 'B';
        if (isText && text.size() == field.size) // a text that fills its field whole, without a NUL
            std::memcpy(at, text.data(), text.size());
        else
            value_toBinary(def, text, at, field.size);
    }
}

} // namespace

int records_check(const Model& m)
{
    // Checks each record against the model, so that the get and set functions below can index
    // parameters without checking them.
    for (const RecordDef& rec : records) {
        // A model without the object has no such record: cfg_getObj says so when asked.
        auto it = m.bySymbol.find(std::string_view(rec.symbol));
        if (it == m.bySymbol.end())
            continue;
        const ObjectDef& o = m.objects[it->second];
        for (std::size_t f = 0; f < rec.count; ++f) {
            std::int32_t p = model_paramIndex(o, rec.fields[f].param);
            if (p < 0 || !fits(o.params[static_cast<std::size_t>(p)], rec.fields[f])) {
                // Only the first bad field is reported, and the whole model is then refused.
                LOG_FAIL("%s: %s%s is missing or does not fit its %u-byte record field", m.file.c_str(),
                         o.path.data(), rec.fields[f].param, rec.fields[f].size);
                return -1;
            }
        }
    }
    return 0;
}

int cfg_getObj(const char* name, const InstanceStack* stack, std::size_t size, void* record)
{
    STORE_GUARD;
    const RecordDef* rec = nullptr;
    const ObjectDef* o = recordObject(name, size, &rec);
    // A wrong symbol or size, a null argument or a stack deeper than CFG_MAX_DEPTH is
    // CFG_ERR_INTERNAL; a well-formed key with no instance is CFG_ERR_NAME.
    if (!o || !stack || !record || stack->depth > CFG_MAX_DEPTH)
        return CFG_ERR_INTERNAL;
    InstKey key = instKey(o->oid, *stack);
    auto it = g_store.state.instances.find(key);
    if (it == g_store.state.instances.end())
        return CFG_ERR_NAME;
    fillRecord(*rec, *o, key, it->second, record);
    return 0;
}

int cfg_getNextObj(const char* name, InstanceStack* stack, std::size_t size, void* record)
{
    STORE_GUARD;
    const RecordDef* rec = nullptr;
    const ObjectDef* o = recordObject(name, size, &rec);
    if (!o || !stack || !record || !o->multi)
        return CFG_ERR_INTERNAL;
    // Instances of one object sort by their numbers: the next key after *stack is the next instance.
    InstKey after = instKey(o->oid, *stack);
    // A stack of depth 0 starts the walk, and lower_bound finds the object's first instance;
    // otherwise upper_bound skips the instance the stack names, so with instances 1, 2 and 5 of a
    // one-level table, a stack holding 2 yields 5.
    auto it = stack->depth == 0 ? g_store.state.instances.lower_bound(after) : g_store.state.instances.upper_bound(after);
    // Past the last instance the search lands on another object's key or on the end, and the walk
    // is over.
    if (it == g_store.state.instances.end() || it->first.oid != o->oid)
        return CFG_NO_MORE_INSTANCES;
    *stack = stackOf(it->first);
    fillRecord(*rec, *o, it->first, it->second, record);
    return 0;
}

namespace {

// The record's fields as the canonical texts the store keeps, computed fields
// left out. The index of the first field refused, or -1 when every one passes.
std::int64_t canonicalFields(const RecordDef& rec, const ObjectDef& o, const void* record,
                             std::vector<std::pair<std::int32_t, std::string>>& values)
{
    for (std::size_t f = 0; f < rec.count; ++f) {
        const RecordField& field = rec.fields[f];
        std::int32_t p = model_paramIndex(o, field.param);
        const ParamDef& def = o.params[static_cast<std::size_t>(p)];
        // Whatever the record holds in a computed field is ignored on set.
        if (def.computed != Computed::None)
            continue;
        // The binary field becomes text, and value_check then gives the canonical text, which is
        // the form the store compares and keeps.
        std::string text = value_fromBinary(def, static_cast<const char*>(record) + field.offset, field.size);
        std::string canonical;
        if (value_check(def, text.c_str(), &canonical) != 0)
            return static_cast<std::int64_t>(f);
        values.emplace_back(p, std::move(canonical));
    }
    return -1;
}

// Whether storing the values would change nothing that the state on disk
// holds: then no transaction (lock, undo, write) is needed.
bool storesNothingNew(const InstKey& key, const std::vector<std::pair<std::int32_t, std::string>>& values)
{
    // When store_currentWithoutLock is false, every set goes through the transaction.
    if (!store_currentWithoutLock())
        return false;
    auto it = g_store.state.instances.find(key);
    // A missing instance is left to cfg_setObj, which reports it as CFG_ERR_NAME once the
    // transaction is open.
    if (it == g_store.state.instances.end())
        return false;
    for (const auto& [p, v] : values)
        if (it->second.values[static_cast<std::size_t>(p)] != v)
            return false;
    return true;
}

} // namespace

int cfg_setObj(const char* name, const InstanceStack* stack, const void* record, int requester)
{
    STORE_GUARD;
    const RecordDef* rec = recordNamed(name);
    // recordNamed supplies the very size that recordObject checks, so here only the symbol and the
    // model object decide.
    const ObjectDef* o = rec ? recordObject(name, rec->size, &rec) : nullptr;
    if (!o || !stack || !record || stack->depth > CFG_MAX_DEPTH)
        return CFG_ERR_INTERNAL;
    InstKey key = instKey(o->oid, *stack);
    // Check every field before writing any: a record is stored whole or not at all.
    std::vector<std::pair<std::int32_t, std::string>> values;
    // refused is the index of the first field that value_check rejected, or -1; values then holds
    // only the fields before it.
    std::int64_t refused = canonicalFields(*rec, *o, record, values);
    // The agent stores some records at every session, mostly as they are.
    if (refused < 0 && storesNothingNew(key, values))
        return 0;
    // A nonzero rc means the transaction did not start, and that code is returned as it is.
    Txn txn;
    if (txn.rc)
        return txn.rc;
    auto it = g_store.state.instances.find(key);
    // The instance is checked before refused is, so a missing instance gives CFG_ERR_NAME even
    // when a field is also bad.
    if (it == g_store.state.instances.end())
        return CFG_ERR_NAME;
    if (refused >= 0) {
        const RecordField& field = rec->fields[static_cast<std::size_t>(refused)];
        const ParamDef& def = o->params[static_cast<std::size_t>(model_paramIndex(*o, field.param))];
        std::string text = value_fromBinary(def, static_cast<const char*>(record) + field.offset, field.size);
        // A hidden parameter's refused value is logged as an empty text.
        LOG_FAIL("%s: field %s refused: \"%s\"", name, field.param, def.hidden ? "" : text.c_str());
        return CFG_ERR_VALUE;
    }
    // Every value is written through the same transaction with the requester, and commit's result
    // is the call's result.
    for (const auto& [p, v] : values)
        txn_setValue(key, it->second, p, v, requester);
    return txn.commit();
}
