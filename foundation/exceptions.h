// Exception kinds shared by the whole program. Every error the program raises derives
// from Exception, which carries the class name shown in logs and fatal reports.
#pragma once

#include <exception>
#include <string>

namespace ostrel {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : fMessage(std::move(message)) {}
  const char* what() const noexcept override { return fMessage.c_str(); }
  const std::string& Message() const { return fMessage; }
  // Name shown in log lines and fatal reports ("EReturnException", ...).
  virtual std::string ClassName() const { return "Exception"; }

 private:
  std::string fMessage;
};

// Declares an exception kind with its class name in one line.
#define OSTREL_EXCEPTION(Name, Base)                                \
  class Name : public Base {                                        \
   public:                                                          \
    using Base::Base;                                               \
    std::string ClassName() const override { return #Name; }        \
  }

// Carries a process exit code of one byte: |code|, or 255 when that exceeds 255.
class EReturnException : public Exception {
 public:
  EReturnException(std::string message, int code);
  int Code() const { return fCode; }
  std::string ClassName() const override { return "EReturnException"; }

 private:
  int fCode;
};

// Ends the process with its code but without any fatal report.
class ENofatalException : public EReturnException {
 public:
  using EReturnException::EReturnException;
  std::string ClassName() const override { return "ENofatalException"; }
};

// Message is "<class>.<method>".
OSTREL_EXCEPTION(EIllegalInvocationException, Exception);
OSTREL_EXCEPTION(EArgumentOutOfRange, Exception);
OSTREL_EXCEPTION(EReadError, Exception);
OSTREL_EXCEPTION(EOSError, Exception);
OSTREL_EXCEPTION(EConvertError, Exception);

// Class name of any exception: ClassName() for ours, the demangled type name otherwise.
std::string ClassNameOf(const std::exception& e);

}  // namespace ostrel
