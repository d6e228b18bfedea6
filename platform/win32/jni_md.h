/* jni_md.h for 32-bit Windows builds made on Linux: the Linux JDK ships only
 * its own jni_md.h, whose calling convention and export attributes are wrong
 * for a Windows DLL. */
#ifndef _JAVASOFT_JNI_MD_H_
#define _JAVASOFT_JNI_MD_H_

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint; /* 32 bits on Win32 */
typedef long long jlong;
typedef signed char jbyte;

#endif /* !_JAVASOFT_JNI_MD_H_ */
