/*
 * host_interface.h - what the host transport core hands the module: the callback
 * table HostInterface, the job record JobInfo, the date-time record, the poller's
 * search block, the transcript arguments, the host's module record and the
 * management-variable registry with the module's registration record.
 *
 * The host (system/host) fills the table; the module (core/) keeps a heap copy and
 * calls every entry by name. Records are packed; on a 32-bit build every offset
 * and size is the one asserted below, on 64-bit builds pointer fields widen.
 *
 * Conventions of the host's calls: job handles are opaque 32-bit values (0: none);
 * results are 1 or non-zero for success and 0 for failure unless the entry says
 * otherwise. Every HostInterface entry uses the C convention (caller removes the
 * arguments); the ManagementInterface entries and the module's registration
 * callbacks remove their own (TV_STDCALL).
 */
#ifndef TV_PLATFORM_HOST_INTERFACE_H
#define TV_PLATFORM_HOST_INTERFACE_H

#include "platform/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t JobHandle;

/* The host's 8-byte date-time record (get_timestamp, format_date). */
typedef struct TV_PACKED DateTimeRecord {
    uint8_t year;   /* years since 1900 */
    uint8_t month;  /* 1..12 */
    uint8_t day;    /* 1..31 */
    uint8_t hour;   /* byte 3 */
    uint8_t minute; /* byte 4 */
    uint8_t second; /* byte 5 */
    uint8_t hundredths;
    uint8_t weekday; /* 0 Sunday */
} DateTimeRecord;
TV_STATIC_ASSERT(sizeof(DateTimeRecord) == 8, "date-time record");
TV_STATIC_ASSERT(offsetof(DateTimeRecord, hour) == 3, "hour at byte 3");

/* Empty server slot: a text beginning with this. */
#define JOBINFO_EMPTY_SERVER "000."
#define JOBINFO_SERVER_SIZE  16
#define JOBINFO_JOB_ID_SIZE  26

/* The host's record of a job and of its current recipient. */
typedef struct TV_PACKED JobInfo {
    uint8_t reserved0[10];
    const char *sender;    /* 10: the sender's address text */
    const char *recipient; /* 14: the current recipient's address text */
    int32_t size;          /* 18: message size in bytes */
    int32_t bytes_read;    /* 22: message bytes the host has handed out so far */
    uint8_t reserved26[8];
    int32_t attempts;                    /* 34: delivery attempts made for the recipient */
    char server[4][JOBINFO_SERVER_SIZE]; /* 38, 54, 70, 86: dotted IPv4 texts */
    char job_id[JOBINFO_JOB_ID_SIZE];    /* 102 */
} JobInfo;
TV_LAYOUT32(sizeof(JobInfo) == 128);
TV_LAYOUT32(offsetof(JobInfo, sender) == 10);
TV_LAYOUT32(offsetof(JobInfo, recipient) == 14);
TV_LAYOUT32(offsetof(JobInfo, size) == 18);
TV_LAYOUT32(offsetof(JobInfo, bytes_read) == 22);
TV_LAYOUT32(offsetof(JobInfo, attempts) == 34);
TV_LAYOUT32(offsetof(JobInfo, server) == 38);
TV_LAYOUT32(offsetof(JobInfo, job_id) == 102);

/* The poller's search block: the host's search state, then the job in hand. */
typedef struct TV_PACKED JobSearch {
    int32_t state;
    JobInfo info;
} JobSearch;
TV_LAYOUT32(sizeof(JobSearch) == 132);

/* The seven texts handed to build_transcript, in this order. */
typedef struct TV_PACKED TranscriptArgs {
    const char *address;       /* the transcript address */
    const char *subject;       /* the message's subject */
    const char *message_date;  /* the message's Date header */
    const char *finished_date; /* date text of the end of the last connection */
    const char *job_id;        /* the job identifier */
    const char *started_date;  /* date text of the job's start */
    const char *client_name;   /* HELO, else MYNAME */
} TranscriptArgs;
TV_LAYOUT32(sizeof(TranscriptArgs) == 28);

/* The host's module record: the module writes its short name at 0 and its long
 * name at 148 in _tpmi_init. */
typedef struct TV_PACKED ModuleRecord {
    char short_name[12];
    uint8_t reserved12[136];
    char long_name[32];
    uint8_t reserved180[76];
} ModuleRecord;
TV_STATIC_ASSERT(offsetof(ModuleRecord, long_name) == 148, "long name at 148");
TV_STATIC_ASSERT(sizeof(ModuleRecord) == 256, "module record");

/* resolver_callback - how the DNS library stores, for the recipient that the
 * host's last job_next_recipient returned on this job, up to four dotted IPv4
 * server texts (the first to try first); the host fills the other fields with
 * empty slots. 1 when stored, 0 when the job has no recipient in hand. */
typedef int(TV_CDECL *ResolverCallback)(JobHandle job, const char *domain, int32_t count,
                                        const char (*servers)[JOBINFO_SERVER_SIZE]);

/* host_service codes */
enum { HOST_SERVICE_TEMP_NAME = 7, HOST_SERVICE_HELP = 512 };
/* get_host_value kinds */
enum { HOST_VALUE_LOCAL_DOMAIN = 3, HOST_VALUE_LIST_FONT = 4, HOST_VALUE_MAIN_WINDOW = 6 };
/* job_find_first kinds */
enum { JOB_FIND_RETRY_DUE = 1, JOB_FIND_NEVER_TRIED = 6 };
/* job_get_flags bits: 0x200 held by the administrator, 0x400 taken by another
 * process (the poller skips both), 0x800 the message holds bytes above 127
 * (the host finds out at submission; MAIL then declares BODY=8BITMIME where
 * the server offers it). */
enum { JOB_FLAG_HELD = 0x200, JOB_FLAG_TAKEN_ELSEWHERE = 0x400, JOB_FLAG_8BIT = 0x800 };
/* job_rewind targets */
enum { JOB_REWIND_RECIPIENTS = 1, JOB_REWIND_DATA = 2 };
/* recipient statuses */
enum { RCPT_STATUS_FAILED = 1, RCPT_STATUS_ACCEPTED = 3, RCPT_STATUS_RETRY = 4 };
/* diagnostic note kinds */
enum { NOTE_RECIPIENT = 1, NOTE_TRANSACTION = 2 };
/* job_set_field fields of a queued message */
enum {
    JOB_FIELD_RECIPIENT = 1,
    JOB_FIELD_SUBJECT = 2,
    JOB_FIELD_BODY_FILE = 5,
    JOB_FIELD_FLAGS = 9
};
/* buffer sizes the host writes into */
#define HOST_DATE_TEXT_SIZE    80   /* format_date, current_date_text */
#define HOST_ADDRESS_TEXT_SIZE 1024 /* next_address: out holds this many bytes */
/* parse_address and parse_full_name store at most `limit` characters and a NUL:
 * out holds limit + 1 bytes. host_service(7) writes a full path of at most
 * TV_PATH_MAX - 1 characters and a NUL. make_log_path writes TV_PATH_MAX bytes. */

struct ManagementInterface;

/* The host's callback table: a 16-bit head, then 233 entries. */
typedef struct TV_PACKED HostInterface {
    uint16_t head;
    void *reserved_2;
    void *reserved_6;
    intptr_t(TV_CDECL *get_host_value)(int32_t kind);
    void *reserved_14;
    void *reserved_18;
    int(TV_CDECL *parse_address)(char *out, const char *text, int32_t limit);
    intptr_t(TV_CDECL *next_address)(char *out, const char *list, intptr_t state);
    int(TV_CDECL *parse_full_name)(char *out, const char *text, int32_t limit);
    void *reserved_34;
    void *reserved_38;
    void *reserved_42;
    int(TV_CDECL *get_timestamp)(DateTimeRecord *record);
    void *reserved_50;
    int(TV_CDECL *merge_config_section)(const char *section, const char *file);
    void *reserved_58;
    JobHandle(TV_CDECL *job_find_first)(int32_t one, int32_t kind, JobSearch *search);
    JobHandle(TV_CDECL *job_find_next)(JobSearch *search);
    int(TV_CDECL *job_find_end)(JobSearch *search);
    int(TV_CDECL *job_open)(JobHandle job);
    int(TV_CDECL *job_close)(JobHandle job);
    int(TV_CDECL *job_rewind)(JobHandle job, int32_t what);
    int(TV_CDECL *job_unlock)(JobHandle job);
    int(TV_CDECL *job_mark_busy)(JobHandle job);
    void *reserved_94;
    int(TV_CDECL *job_defer)(JobHandle job, int32_t zero);
    int(TV_CDECL *job_get_info)(JobHandle job, JobInfo *info);
    void *reserved_106;
    void *reserved_110;
    void *reserved_114;
    int(TV_CDECL *job_read_line)(JobHandle job, char *buffer, int32_t size);
    int(TV_CDECL *job_next_recipient)(JobHandle job, int32_t pending_only, JobInfo *info);
    int(TV_CDECL *job_set_recipient_status)(JobHandle job, int32_t status, int32_t zero);
    ResolverCallback resolver_callback;
    int(TV_CDECL *job_add_diagnostic)(JobHandle job, int32_t kind, const char *line);
    void *reserved_138;
    void *reserved_142;
    void *reserved_146;
    void *reserved_150;
    void *reserved_154;
    void *reserved_158;
    void *reserved_162;
    void *reserved_166;
    void *reserved_170;
    void *reserved_174;
    void *reserved_178;
    void *reserved_182;
    void *reserved_186;
    void *reserved_190;
    void *reserved_194;
    intptr_t(TV_CDECL *host_service)(int32_t service, intptr_t arg, intptr_t arg2);
    int(TV_CDECL *format_date)(int32_t zero, char *out, const DateTimeRecord *record);
    void *reserved_206;
    char *(TV_CDECL *current_date_text)(char *buffer);
    void *reserved_214;
    void *reserved_218;
    void *reserved_222;
    void *reserved_226;
    void *reserved_230;
    void *reserved_234;
    void *reserved_238;
    void *reserved_242;
    void *reserved_246;
    void *reserved_250;
    void *reserved_254;
    void *reserved_258;
    void *reserved_262;
    void *reserved_266;
    void *reserved_270;
    void *reserved_274;
    void *reserved_278;
    void *reserved_282;
    void *reserved_286;
    JobHandle(TV_CDECL *job_create)(int32_t a, int32_t b);
    int(TV_CDECL *job_discard)(JobHandle job);
    int(TV_CDECL *job_set_field)(JobHandle job, int32_t field, intptr_t value);
    void *reserved_302;
    void *reserved_306;
    JobHandle(TV_CDECL *job_submit)(JobHandle job, int32_t zero);
    void *reserved_314;
    void *reserved_318;
    intptr_t(TV_CDECL *stats_create_set)(const char *name);
    void *reserved_326;
    int(TV_CDECL *stats_add_counter)(intptr_t set, const char *label, int32_t id, int32_t first,
                                     int32_t third, int32_t second);
    void *reserved_334;
    void *reserved_338;
    int(TV_CDECL *stats_add)(intptr_t set, int32_t id, int32_t amount);
    intptr_t(TV_CDECL *job_save_recipient_position)(JobHandle job, int32_t one);
    int(TV_CDECL *job_restore_recipient_position)(JobHandle job, intptr_t position, int32_t one);
    void *reserved_354;
    int(TV_CDECL *host_log)(int32_t code, int32_t code2, const char *text);
    void *reserved_362;
    void *reserved_366;
    void *reserved_370;
    void *reserved_374;
    void *reserved_378;
    void *reserved_382;
    void *reserved_386;
    void *reserved_390;
    void *reserved_394;
    void *reserved_398;
    void *reserved_402;
    void *reserved_406;
    void *reserved_410;
    void *reserved_414;
    void *reserved_418;
    void *reserved_422;
    void *reserved_426;
    void *reserved_430;
    void *reserved_434;
    void *reserved_438;
    void *reserved_442;
    void *reserved_446;
    void *reserved_450;
    void *reserved_454;
    void *reserved_458;
    void *reserved_462;
    void *reserved_466;
    void *reserved_470;
    void *reserved_474;
    void *reserved_478;
    void *reserved_482;
    void *reserved_486;
    void *reserved_490;
    void *reserved_494;
    void *reserved_498;
    void *reserved_502;
    void *reserved_506;
    void *reserved_510;
    void *reserved_514;
    void *reserved_518;
    void *reserved_522;
    void *reserved_526;
    void *reserved_530;
    void *reserved_534;
    void *reserved_538;
    void *reserved_542;
    void *reserved_546;
    void *reserved_550;
    void *reserved_554;
    void *reserved_558;
    void *reserved_562;
    void *reserved_566;
    void *reserved_570;
    void *reserved_574;
    void *reserved_578;
    void *reserved_582;
    void *reserved_586;
    void *reserved_590;
    void *reserved_594;
    void *reserved_598;
    int(TV_CDECL *make_log_path)(char *out, const char *setting);
    void *reserved_606;
    void *reserved_610;
    void *reserved_614;
    void *reserved_618;
    void *reserved_622;
    void *reserved_626;
    void *reserved_630;
    void *reserved_634;
    int(TV_CDECL *build_transcript)(const char *template_path, const char *body_file,
                                    const char *transcript_file, JobHandle job,
                                    const TranscriptArgs *args);
    void *reserved_642;
    void *reserved_646;
    void *reserved_650;
    void *reserved_654;
    void *reserved_658;
    void *reserved_662;
    void *reserved_666;
    void *reserved_670;
    void *reserved_674;
    void *reserved_678;
    void *reserved_682;
    void *reserved_686;
    void *reserved_690;
    void *reserved_694;
    int32_t(TV_CDECL *job_get_flags)(JobHandle job, int32_t a, int32_t b);
    void *reserved_702;
    void *reserved_706;
    void *reserved_710;
    void *reserved_714;
    int(TV_CDECL *queue_scan_begin)(int32_t one);
    int(TV_CDECL *queue_scan_end)(int32_t one);
    void *reserved_726;
    void *reserved_730;
    void *reserved_734;
    void *reserved_738;
    void *reserved_742;
    void *reserved_746;
    void *reserved_750;
    void *reserved_754;
    void *reserved_758;
    void *reserved_762;
    void *reserved_766;
    void *reserved_770;
    void *reserved_774;
    void *reserved_778;
    void *reserved_782;
    void *reserved_786;
    void *reserved_790;
    void *reserved_794;
    void *reserved_798;
    void *reserved_802;
    void *reserved_806;
    void *reserved_810;
    void *reserved_814;
    void *reserved_818;
    void *reserved_822;
    void *reserved_826;
    void *reserved_830;
    void *reserved_834;
    void *reserved_838;
    void *reserved_842;
    void *reserved_846;
    void *reserved_850;
    void *reserved_854;
    void *reserved_858;
    void *reserved_862;
    void *reserved_866;
    void *reserved_870;
    void *reserved_874;
    void *reserved_878;
    void *reserved_882;
    void *reserved_886;
    void *reserved_890;
    void *reserved_894;
    void *reserved_898;
    void *reserved_902;
    void *reserved_906;
    void *reserved_910;
    void *reserved_914;
    void *reserved_918;
    void *reserved_922;
    struct ManagementInterface *management_registry;
    intptr_t management_context;
} HostInterface;
TV_LAYOUT32(sizeof(HostInterface) == 934);
TV_LAYOUT32(offsetof(HostInterface, get_host_value) == 10);
TV_LAYOUT32(offsetof(HostInterface, parse_address) == 22);
TV_LAYOUT32(offsetof(HostInterface, next_address) == 26);
TV_LAYOUT32(offsetof(HostInterface, parse_full_name) == 30);
TV_LAYOUT32(offsetof(HostInterface, get_timestamp) == 46);
TV_LAYOUT32(offsetof(HostInterface, merge_config_section) == 54);
TV_LAYOUT32(offsetof(HostInterface, job_find_first) == 62);
TV_LAYOUT32(offsetof(HostInterface, job_find_next) == 66);
TV_LAYOUT32(offsetof(HostInterface, job_find_end) == 70);
TV_LAYOUT32(offsetof(HostInterface, job_open) == 74);
TV_LAYOUT32(offsetof(HostInterface, job_close) == 78);
TV_LAYOUT32(offsetof(HostInterface, job_rewind) == 82);
TV_LAYOUT32(offsetof(HostInterface, job_unlock) == 86);
TV_LAYOUT32(offsetof(HostInterface, job_mark_busy) == 90);
TV_LAYOUT32(offsetof(HostInterface, job_defer) == 98);
TV_LAYOUT32(offsetof(HostInterface, job_get_info) == 102);
TV_LAYOUT32(offsetof(HostInterface, job_read_line) == 118);
TV_LAYOUT32(offsetof(HostInterface, job_next_recipient) == 122);
TV_LAYOUT32(offsetof(HostInterface, job_set_recipient_status) == 126);
TV_LAYOUT32(offsetof(HostInterface, resolver_callback) == 130);
TV_LAYOUT32(offsetof(HostInterface, job_add_diagnostic) == 134);
TV_LAYOUT32(offsetof(HostInterface, host_service) == 198);
TV_LAYOUT32(offsetof(HostInterface, format_date) == 202);
TV_LAYOUT32(offsetof(HostInterface, current_date_text) == 210);
TV_LAYOUT32(offsetof(HostInterface, job_create) == 290);
TV_LAYOUT32(offsetof(HostInterface, job_discard) == 294);
TV_LAYOUT32(offsetof(HostInterface, job_set_field) == 298);
TV_LAYOUT32(offsetof(HostInterface, job_submit) == 310);
TV_LAYOUT32(offsetof(HostInterface, stats_create_set) == 322);
TV_LAYOUT32(offsetof(HostInterface, stats_add_counter) == 330);
TV_LAYOUT32(offsetof(HostInterface, stats_add) == 342);
TV_LAYOUT32(offsetof(HostInterface, job_save_recipient_position) == 346);
TV_LAYOUT32(offsetof(HostInterface, job_restore_recipient_position) == 350);
TV_LAYOUT32(offsetof(HostInterface, host_log) == 358);
TV_LAYOUT32(offsetof(HostInterface, make_log_path) == 602);
TV_LAYOUT32(offsetof(HostInterface, build_transcript) == 638);
TV_LAYOUT32(offsetof(HostInterface, job_get_flags) == 698);
TV_LAYOUT32(offsetof(HostInterface, queue_scan_begin) == 718);
TV_LAYOUT32(offsetof(HostInterface, queue_scan_end) == 722);
TV_LAYOUT32(offsetof(HostInterface, management_registry) == 926);
TV_LAYOUT32(offsetof(HostInterface, management_context) == 930);

/* ---- Management-variable registry -------------------------------------------- */

/* A client's connection value, passed by value (two 32-bit words). */
typedef struct ManagementConnection {
    uint32_t low;
    uint32_t high;
} ManagementConnection;
TV_STATIC_ASSERT(sizeof(ManagementConnection) == 8, "connection value");

/* Form codes in the high word of a size argument. */
enum { MGMT_FORM_NATIVE = 0, MGMT_FORM_TEXT = 1, MGMT_FORM_FILE = 13 };

/* Result codes of the module's handlers. */
enum {
    MV_DONE = 1,
    MV_DONE_FILE_COPIED = 2,
    MV_BAD_SIZE = -3,
    MV_NO_SUCH_VARIABLE = -9,
    MV_NO_SUCH_COMMAND = -12,
    MV_FILE_NOT_FOUND = -13,
    MV_CREATE_FAILED = -19,
    MV_BUFFER_TOO_SMALL = -20,
    MV_COPY_FAILED = -38
};

#define MV_DESCRIPTION_SIZE 280

/* The module's callbacks in its registration record. The leading context is the
 * registration handle; conn_low/conn_high the calling client's connection. */
typedef int32_t(TV_STDCALL *MvGet)(intptr_t context, uint32_t conn_low, uint32_t conn_high,
                                   const char *name, int32_t reserved, void *data,
                                   uint32_t size_low, uint32_t size_high);
typedef int32_t(TV_STDCALL *MvSet)(intptr_t context, uint32_t conn_low, uint32_t conn_high,
                                   const char *name, int32_t reserved, const void *data,
                                   uint32_t size_low, uint32_t size_high);
typedef int32_t(TV_STDCALL *MvCommand)(intptr_t context, uint32_t conn_low, uint32_t conn_high,
                                       const char *name, int32_t a1, int32_t a2, int32_t a3,
                                       int32_t a4, int32_t a5, int32_t a6);
typedef int32_t(TV_STDCALL *MvDescribe)(intptr_t context, uint32_t conn_low, uint32_t conn_high,
                                        const char *name, int32_t reserved, void *record);
typedef intptr_t(TV_STDCALL *MvRelay)(intptr_t a, intptr_t b, intptr_t value, intptr_t d);
typedef int32_t(TV_STDCALL *MvAccept)(intptr_t a, intptr_t b, intptr_t c);

typedef struct TV_PACKED ManagementRegistration {
    uint32_t version;     /* 0x00080005 */
    uint32_t record_size; /* 454 */
    uint32_t flags;       /* 128 */
    char short_name[30];
    char long_name[256];
    uint8_t reserved298[24];
    MvRelay relay;   /* 322 */
    MvAccept accept; /* 326 */
    void *unused330[4];
    MvGet get;           /* 346 */
    MvDescribe describe; /* 350 */
    MvSet set;           /* 354 */
    void *unused358;
    MvCommand command; /* 362 */
    uint8_t reserved366[88];
} ManagementRegistration;
TV_LAYOUT32(sizeof(ManagementRegistration) == 454);
TV_LAYOUT32(offsetof(ManagementRegistration, short_name) == 12);
TV_LAYOUT32(offsetof(ManagementRegistration, long_name) == 42);
TV_LAYOUT32(offsetof(ManagementRegistration, relay) == 322);
TV_LAYOUT32(offsetof(ManagementRegistration, accept) == 326);
TV_LAYOUT32(offsetof(ManagementRegistration, get) == 346);
TV_LAYOUT32(offsetof(ManagementRegistration, describe) == 350);
TV_LAYOUT32(offsetof(ManagementRegistration, set) == 354);
TV_LAYOUT32(offsetof(ManagementRegistration, command) == 362);

/* The host's table of management functions (64 entries; the named ones are used). */
typedef struct TV_PACKED ManagementInterface {
    void *reserved0[4];
    int32_t(TV_STDCALL *mgmt_disconnect)(ManagementConnection connection); /* 16 */
    void *reserved20[7];
    int32_t(TV_STDCALL *mgmt_get_text)(ManagementConnection connection, const char *name,
                                       int32_t zero, void *buffer, uint32_t size_low,
                                       uint32_t size_high); /* 48 */
    int32_t(TV_STDCALL *mgmt_get_int)(ManagementConnection connection, const char *name,
                                      int32_t zero); /* 52 */
    void *reserved56;
    int32_t(TV_STDCALL *mgmt_set_text)(ManagementConnection connection, const char *name,
                                       int32_t zero, const void *data, uint32_t size_low,
                                       uint32_t size_high); /* 60 */
    int32_t(TV_STDCALL *mgmt_set_int)(ManagementConnection connection, const char *name,
                                      int32_t zero, int32_t value); /* 64 */
    void *reserved68;
    int32_t(TV_STDCALL *mgmt_command)(ManagementConnection connection, const char *name, int32_t a1,
                                      int32_t a2, int32_t a3, int32_t a4, int32_t a5,
                                      int32_t a6); /* 72 */
    void *reserved76[15];
    intptr_t(TV_STDCALL *mgmt_register)(const ManagementRegistration *record);      /* 136 */
    intptr_t(TV_STDCALL *mgmt_relay)(intptr_t handle, int32_t one, intptr_t value); /* 140 */
    void *reserved144[12];
    int32_t(TV_STDCALL *mgmt_connect)(const char *module, const char *module2,
                                      ManagementConnection *connection, int32_t zero,
                                      intptr_t context); /* 192 */
    void *reserved196[15];
} ManagementInterface;
TV_LAYOUT32(sizeof(ManagementInterface) == 256);
TV_LAYOUT32(offsetof(ManagementInterface, mgmt_disconnect) == 16);
TV_LAYOUT32(offsetof(ManagementInterface, mgmt_get_text) == 48);
TV_LAYOUT32(offsetof(ManagementInterface, mgmt_get_int) == 52);
TV_LAYOUT32(offsetof(ManagementInterface, mgmt_set_text) == 60);
TV_LAYOUT32(offsetof(ManagementInterface, mgmt_set_int) == 64);
TV_LAYOUT32(offsetof(ManagementInterface, mgmt_command) == 72);
TV_LAYOUT32(offsetof(ManagementInterface, mgmt_register) == 136);
TV_LAYOUT32(offsetof(ManagementInterface, mgmt_relay) == 140);
TV_LAYOUT32(offsetof(ManagementInterface, mgmt_connect) == 192);

#ifdef __cplusplus
}
#endif

#endif
