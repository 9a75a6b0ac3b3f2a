// The registration of the store's object types with the foundation's object table.
#include "dunmere/lib/dun_misc.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/objtable.h"

namespace {

// Holds a fixed table of guard words and type names, and enters it in the foundation's object
// table. The table is constant and is the one source for both uses: registration walks it from
// front to back, while the two lookup functions read single rows by position. A row's position is
// therefore its public index, and inserting or moving a row renumbers those after it. Rows whose
// word is 0 keep their place and their name for listings but are left out of registration. The
// number of rows must agree with DUN_OBJECT_TYPE_COUNT.
struct ObjectType {
    uint32_t word;      // the type's first guard word; 0 for the three types this library has no object of
    // Points to a string literal, which lives as long as the program. The pointer can therefore be
    // handed to the object table and to callers of the name lookup without a copy, and nobody may
    // free it.
    const char *name;
};

// In registration order.
constexpr ObjectType kObjectTypes[DUN_OBJECT_TYPE_COUNT] = {
    {0xB537D0A7, "dunmere"},
    {0xD97D840D, "dunmere access lock"},
    {0xB283FDBD, "dunmere access waiter"},
    {0xD45BC68B, "dunmere access"},
    {0xE24943FA, "bitmap"},
    {0xD9520F87, "BLOB attributes"},
    {0x85DD0F5E, "BLOB blocklet list"},
    {0x0B8D170A, "BLOB blocklet"},
    {0xAF50C5B9, "BLOB B+ tree iterator"},
    {0xB3FF8710, "BLOB B+ tree"},
    {0x5ECE90E8, "BLOB B+ tree repair"},
    {0x868B1DC5, "BLOB budget"},
    {0xD462DB23, "BLOB header"},
    {0xF51F5C7E, "BLOB iterator"},
    {0xD54EBD59, "BLOB"},
    {0x16652B60, "BLOB map"},
    {0xDE5C74AB, "BLOB order iterator"},
    {0xE4761C9A, "BLOB parser"},
    {0xCE33B766, "BLOB record"},
    {0xFCC0D7AE, "BLOB space"},
    {0xF9F06F7E, "BLOB store"},
    {0xD5247490, "BLOB tag"},
    {0x83E4CC31, "BLOB tree"},
    {0x75F04ABC, "BLOB tree repair"},
    {0x5BBCD410, "Blocklet extractor"},
    {0x2192DD88, "Blocklet filter"},
    {0xD1FDEAF2, "Blocklet hash"},
    {0xBC68FAFD, "Blocklet map"},
    {0x97B32EEE, "Blocklet quarantine"},
    {0x0BC0F16D, "DNP 4 menu reply"},
    {0x69BBFA24, "DNP 4 menu request"},
    {0, "DNP"},
    {0x9139A600, "DNP 4 blocklet reply"},
    {0xEA2C3574, "DNP 4 blocklet request"},
    {0x4B646985, "DNP 4 blocklet server"},
    {0x347E0012, "DNP 4 match"},
    {0x0AF730A0, "DNP 4 stitch reply"},
    {0x464BACF5, "DNP 4 stitch request"},
    {0x4BA3D9E4, "DNP 4 store request"},
    {0x50CDD863, "DNP 4 menu server"},
    {0x2EA6B14B, "DNP 4 tag reply"},
    {0x257F70DC, "DNP 4 tag request"},
    {0xDD7859AD, "client"},
    {0xE9620F78, "cluster allocator"},
    {0xC398691A, "cluster blocklets"},
    {0xB7E85E98, "cluster body"},
    {0x1111FD12, "cluster body tree"},
    {0x6124A7F2, "cluster body tree path"},
    {0x23DEF381, "Cluster body tree strategy analysis"},
    {0xBA838B43, "Cluster body tree strategy filesystem"},
    {0xB8CC98BD, "cluster cache index"},
    {0xD732BACF, "cluster cache"},
    {0xD1BCF3DE, "cluster context"},
    {0x10EB39B1, "cluster creator"},
    {0xB96C34F8, "cluster reuse table"},
    {0xD0749EF0, "cluster header index"},
    {0x442C8D68, "cluster header log iterator"},
    {0x77A78EB8, "cluster header log"},
    {0x978B5573, "cluster header"},
    {0xF91A93D0, "cluster iterator"},
    {0xF51798A7, "cluster"},
    {0xA121A97D, "cluster pool"},
    {0xBF6751AE, "cluster pre-allocator"},
    {0xDFE6C924, "cluster queue entry"},
    {0xDA27D539, "cluster queue"},
    {0xDD57FE69, "cluster table iterator"},
    {0xD22F4DB8, "cluster table"},
    {0x822D442B, "cluster view"},
    {0xA1D1516E, "compact context"},
    {0x17C07385, "compact thread"},
    {0xD2B14ECD, "connection"},
    {0xF74366AC, "credential"},
    {0xB1AC08D3, "cycle buffer"},
    {0xD7790156, "cycle cache"},
    {0x9EA1ED42, "cycle lock"},
    {0x37D4A942, "defer blob stitches"},
    {0xD2B1DB3D, "disk cache cycle"},
    {0xEBC33660, "dump context"},
    {0xC977C1AE, "filter"},
    {0xE289A3EC, "handle"},
    {0xD515AC76, "hybrid cycle"},
    {0xD8F12032, "index cache"},
    {0xD61F0057, "index disk cache buffer"},
    {0xE0B1B806, "index disk cache"},
    {0xD45D5613, "index"},
    {0xD300AA1A, "index write cache"},
    {0xDE4FAD32, "integrity"},
    {0xB950A5D0, "journal"},
    {0x92915F8E, "liberate"},
    {0, "tag list file"},
    {0xDE0AF6F7, "master filter"},
    {0xD2718779, "master journal"},
    {0xEAA10873, "meta data array"},
    {0xD0C3A7E9, "index tree node"},
    {0xBFD0E82A, "pattern blocklet matcher"},
    {0xACD0C294, "query iterator"},
    {0xDADF45CC, "query handle iterator"},
    {0xD2644D1D, "retrieve stream handle"},
    {0xD57478D0, "store parsed handle"},
    {0xE8849DD3, "store stream handle"},
    {0x69DA7205, "verify references online"},
    {0xD8C72F2D, "report"},
    {0x04A7C4B6, "replicate parsed"},
    {0xD5C8FCCB, "retrieve parsed"},
    {0xA481E7B5, "retrieve queue"},
    {0xFC9F2369, "retrieve queue entry"},
    {0xD6516DCE, "retrieve queue thread"},
    {0xD348B013, "retrieve stream"},
    {0xBBD6FB06, "retrieve stream request"},
    {0xDC0DCEC4, "server access"},
    {0xC732301A, "server features"},
    {0xE67D40E9, "session handle"},
    {0xE2266861, "session journal"},
    {0xD320F02A, "settings"},
    {0x80DA6DC7, "setting"},
    {0x664B4441, "settings_array"},
    {0x05F62496, "source blob"},
    {0xDE7F821A, "statistics"},
    {0x45A967BB, "statistics operation"},
    {0xE86EDB42, "states"},
    {0x096CA406, "stitch master"},
    {0xD47E0012, "parsed store"},
    {0xD000E012, "stream store"},
    {0x81B94C8A, "stream buffer"},
    {0, "upgrade cluster header"},
    {0xB8D0C1F5, "transaction"},
    {0x0265AC43, "BLOB tag calculator"},
    {0xDFC22BDB, "compact transaction"},
    {0xDFE17E65, "transaction stream"},
    {0x4000E483, "transaction tunnel server"},
    {0x982E1867, "transaction tunnel client"},
    {0xD16252B1, "transaction write file"},
    {0xFC494333, "index tree"},
    {0x14E38C21, "verify BLOBs"},
    {0x618807AF, "verify cluster"},
    {0x856EDAB1, "verify clusters"},
    {0x2204D856, "verify scrub"},
    {0x2365851B, "verify scrub thread"},
    {0xBD014ABE, "verify thread"},
    {0x6B5DACBD, "work queue"},
    {0x8FE6467C, "work queue entry"},
    {0xAB4A28A2, "work queue thread"},
    {0x8C76CD70, "write file"},
};

}  // namespace

// Walks the whole table and adds the rows that are still absent, so it can be called again at each
// start without entering a type twice. On an empty object table it adds at most 140 types: the 143
// rows less the three with word 0. The result depends on what the object table holds at that
// moment, not on a flag kept here.
void dun_register_object_types(void) {
    // The foundation may empty its table when it stops and starts again; registering only the
    // words it does not hold keeps every start equal to the first.
    for (const ObjectType &type : kObjectTypes) {
        // The zero test comes first because 0 marks a row without a type, and three rows share it.
        // For the other rows the word is the key: a new row that reused an existing word would be
        // found registered already and its name would not be entered, so each new type needs a
        // word of its own.
        if (type.word != 0 && !ot_is_registered(type.word)) ot_add(type.word, type.name, nullptr);
    }
}

// Gives the word of one row. A result of 0 is legitimate and means the row has a name but no
// registered type, as at index 31, "DNP"; callers that go on to look the word up must skip it.
uint32_t dun_object_type_word(uint64_t index) {
    TRM_ASSERT(index < DUN_OBJECT_TYPE_COUNT, "Object type %lu out of range.", index);
    // The index is tested again so that the read stays inside the array even if control comes back
    // from the assertion. Index 143 then gives the word of row 0, 0xB537D0A7, which a caller
    // cannot tell from a genuine request for index 0.
    return kObjectTypes[index < DUN_OBJECT_TYPE_COUNT ? index : 0].word;
}

// Reads the same row as dun_object_type_word for the same index, so the two calls together
// describe one type. Rows with word 0 have a name too, which makes this usable for listing the
// full range 0 to 142.
const char *dun_object_type_name(uint64_t index) {
    TRM_ASSERT(index < DUN_OBJECT_TYPE_COUNT, "Object type %lu out of range.", index);
    // Falls back to row 0 as the word lookup does, so the caller gets a printable string and not a
    // stray pointer.
    return kObjectTypes[index < DUN_OBJECT_TYPE_COUNT ? index : 0].name;
}
