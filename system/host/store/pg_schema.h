/*
 * pg_schema.h - the schema of the PostgreSQL queue store and its versions:
 * each version is one step from the one before, applied in order in one
 * transaction under an advisory lock, so that hosts starting together
 * migrate the database once. The version stands in tv_schema.
 */
#ifndef TV_SYSTEM_HOST_STORE_PG_SCHEMA_H
#define TV_SYSTEM_HOST_STORE_PG_SCHEMA_H

#include <string>

#include "system/host/store/pg_connection.h"

namespace tolvane::host {

/* PG_SCHEMA_VERSION - the version this program reads and writes. */
inline constexpr int PG_SCHEMA_VERSION = 8;

/* pg_schema_version - the database's version: 0 no queue schema, -1 the
 * database could not be asked (*error). */
int pg_schema_version(PgConnection &connection, std::string *error);
/* pg_migrate - create the schema or bring it to PG_SCHEMA_VERSION; the
 * version found before, -1 with *error (nothing changed). A database of a
 * newer version is refused. */
int pg_migrate(PgConnection &connection, std::string *error);

} // namespace tolvane::host

#endif
