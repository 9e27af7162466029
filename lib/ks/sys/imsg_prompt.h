// Questions to the user: a text, a password, a file name, a choice from a
// list, proceed or abort, yes or no. Each is answered by the procedures a
// graphical front end installed (while kind-0 output is redirected), by the
// dialog program torvprompt when graphical prompting is forced (ks_force_gui),
// or on the console: the question on the error stream, the answer from
// standard input. A daemon is never asked.
#pragma once

#include <cstdio>

// Answer codes.
enum {
    IMSG_ANSWER_NONE = 1,   // no answer: failure, cancel, daemon; also "abort"
    IMSG_ANSWER_GIVEN = 2,  // an answer; also "proceed"
};
// Answer bits of masks and defaults, and the results of yes-no prompts.
enum {
    IMSG_ABORT = 1,
    IMSG_PROCEED = 2,
    IMSG_YES = 4,
    IMSG_NO = 8,
};
// Room of an answer list: at most this many numbers, then 0.
enum { IMSG_LIST_MAX = 128 };

// Procedures of a graphical front end; each gets the prompt's arguments and
// the user value last. Proceed and yes-no get the mask with the default in it.
struct imsg_prompt_procs_t {
    int (*text)(const char* prompt, const char* dflt, int multi_line, char** answer, long user);
    int (*file)(const char* prompt, const char* dflt, const char* dir, const char* pattern, char** answer, long user);
    int (*list)(const char* prompt, const char* const* items, void* arg, int several, int** answer, long user);
    int (*proceed)(int kind, const char* prompt, int mask, int dflt, long user);
    int (*yes_no)(int kind, const char* prompt, int mask, int dflt, long user);
    int (*password)(const char* prompt, char** answer, long user);
};
// Installs the procedures and the value when procs is non-null and user is
// non-zero, else clears them.
void imsg_use_prompt_procs(const imsg_prompt_procs_t* procs, long user);

// Answers are heap texts (free()); lists are heap arrays of 1-based item
// numbers ended by 0 (free()). Each returns IMSG_ANSWER_NONE or _GIVEN.
int imsg_prompt_text(const char* prompt, const char* dflt, int multi_line, char** answer);
int imsg_prompt_password(const char* prompt, char** answer);
int imsg_prompt_file(const char* prompt, const char* dflt, const char* dir, const char* pattern, char** answer);
int imsg_prompt_list(const char* prompt, const char* const* items, void* arg, int several, int** answer);
// Items from a file, only through the dialog program: without graphical
// prompting the answer is IMSG_ANSWER_GIVEN with an empty list.
int imsg_prompt_txt_list(const char* prompt, const char* items_file, int several, int** answer);
// IMSG_ABORT or IMSG_PROCEED.
int imsg_prompt_proceed(int kind, const char* prompt, int mask, int dflt);
// IMSG_ABORT, IMSG_YES or IMSG_NO.
int imsg_prompt_yes_no(int kind, const char* prompt, int mask, int dflt);

// Reads one answer from in (single line, or lines up to one holding "." alone)
// into a new heap text; an empty answer gives a copy of dflt (or null).
// IMSG_ANSWER_GIVEN, or IMSG_ANSWER_NONE when reading failed.
int imsg_read_answer(const char* dflt, char** answer, FILE* in, int multi_line);
// The answer words of the bits set, in the order abort, proceed, yes, no,
// joined by "," into dest (size bytes).
void imsg_answer_words(char* dest, size_t size, int bits);
