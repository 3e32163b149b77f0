#pragma once
// The sync settings, member "sync" of <home>/settings.json: the record and
// its load and save are public (qel/sync_settings.hpp); settings.cpp reads
// and writes the file, settings_record.cpp maps the record to JSON.

#include "qel/sync_settings.hpp"
