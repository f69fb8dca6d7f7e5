// The account neighbour: each method answers the account's status record.
#include "lib/account/account_service.h"

#include "state/hosted_gateway.h"

namespace km::lib {

namespace {

// Joins the account and sign-in objects behind the `AccountService` interface: status, logout and
// the gateway choice go to the account, while the sync and the code sign-in go to the sign-in. The
// factories below chain from credentials and folder to an account, then a sign-in, then the
// neighbour. The neighbour takes its account from the sign-in it is given, so both halves work on
// the same one.
class AccountNeighbour final : public AccountService {
 public:
  AccountNeighbour(std::shared_ptr<const account::Account> account, std::shared_ptr<const account::SignIn> signin)
      : account_(std::move(account)), signin_(std::move(signin)) {}

  OrderedJson status() override { return account::serialize_account_status(account_->status()); }

  Result<OrderedJson> logout() override { return answer(account_->logout()); }

  Result<OrderedJson> set_service_gateway(const std::string& url) override {
    return answer(account_->set_service_gateway(url));
  }

  Result<OrderedJson> sync_account() override { return answer(signin_->sync_account()); }

  Result<OrderedJson> send_login_code(const std::string& email, const std::optional<std::string>& api_base_url) override {
    // Skips `answer`, because the reply is already JSON and not an account status.
    return signin_->send_login_code(email, api_base_url);
  }

  Result<OrderedJson> verify_login_code(const std::string& email, const std::string& code,
                                        const std::optional<std::string>& api_base_url) override {
    return answer(signin_->verify_login_code(email, code, api_base_url));
  }

 private:
  // Turns a status into its JSON record and carries an error over unchanged, so the methods using
  // it differ only in the call they make.
  static Result<OrderedJson> answer(const Result<account::AccountStatus>& status) {
    if (!status) return std::unexpected(status.error());
    return account::serialize_account_status(*status);
  }

  std::shared_ptr<const account::Account> account_;
  std::shared_ptr<const account::SignIn> signin_;
};

}  // namespace

std::shared_ptr<AccountService> make_account_service(std::shared_ptr<const account::SignIn> signin) {
  // The pointer aims at the account inside the sign-in but shares ownership of the sign-in, which
  // keeps that account alive. It must be built before `signin` is moved away on the next line.
  auto account = std::shared_ptr<const account::Account>(signin, &signin->account());
  return std::make_shared<AccountNeighbour>(std::move(account), std::move(signin));
}

std::shared_ptr<AccountService> make_account_service(std::shared_ptr<const account::Account> account) {
  // Wraps the account in a sign-in and goes on to the overload above, chosen by the argument's
  // type.
  return make_account_service(std::make_shared<const account::SignIn>(account, account::ServiceClient::shared()));
}

std::shared_ptr<const account::SignIn> make_program_signin(std::shared_ptr<platform::CredentialStore> credentials,
                                                          std::filesystem::path folder) {
  // Each call makes a new account and sign-in over the given store and folder, while the service
  // client comes from `shared()`.
  auto account = std::make_shared<const account::Account>(
      account::AccountConfig{.folder = std::move(folder), .credentials = std::move(credentials)});
  return std::make_shared<const account::SignIn>(std::move(account), account::ServiceClient::shared());
}

std::shared_ptr<AccountService> make_account_service(std::shared_ptr<platform::CredentialStore> credentials,
                                                     std::filesystem::path folder) {
  return make_account_service(make_program_signin(std::move(credentials), std::move(folder)));
}

void install_program_hosted_gateway(std::shared_ptr<platform::CredentialStore> credentials,
                                    std::filesystem::path folder) {
  // The gateway gets a sign-in of its own, so it shares the credential store and folder with a
  // neighbour made from the same arguments, but not the account object.
  state::install_hosted_gateway(account::make_hosted_gateway(make_program_signin(std::move(credentials), std::move(folder))));
}

}  // namespace km::lib
